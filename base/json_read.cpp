/*
 * Bounds and parses JSON from outside. read checks the size, then runs nesting_depth's bracket
 * scan, then runs the library's SAX parser with Builder as the handler. Builder keeps a stack of
 * frames pointing at open containers. Each value event is stored by place in the top frame, or
 * becomes the root when the stack is empty. A parse failure reaches the caller either as a false
 * return carrying Builder's recorded message, or as a caught exception.
 */
#include "base/json_read.hpp"

#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tw::json {

std::size_t nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote or backslash does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case ']':
      case '}':
        // Stray closers never push the depth below zero; the scan does not judge whether the text
        // is valid JSON.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

std::string describe_size(std::size_t bytes) {
  // Only exact multiples get a unit: 1572864 is not a whole number of MiB but is 1536 KiB, so it
  // reads "1536 KiB".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

using Object = Json::object_t;
using Members = Object::Container;

// Builds the value as the parser reports it, with an explicit stack instead
// of recursion. Small objects find a repeated key by a linear look; past
// kIndexFrom members an object gets a hash index, so that no object costs
// more than linear time however many members it has.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* node;
    // Created only once an object reaches kIndexFrom members; null for arrays and small objects.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  // Places `v` where the parser is and gives where it went.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      auto& items = f.node->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    Members& members = f.node->get_ref<Object&>();
    if (f.index) {
      // emplace fails for a key already indexed; the existing member at the mapped position then
      // has its value overwritten in place.
      auto [it, fresh] = f.index->emplace(key_, members.size());
      if (!fresh) {
        members[it->second].second = std::move(v);
        return &members[it->second].second;
      }
    } else {
      for (auto& m : members)
        if (m.first == key_) {
          m.second = std::move(v);
          return &m.second;
        }
      // With 15 members, the 16th key triggers the index: all 15 are indexed plus the new key at
      // position 15, and emplace_back below then appends it there.
      if (members.size() + 1 == kIndexFrom) {
        f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
        f.index->emplace(key_, members.size());
      }
    }
    // Moving key_ out is fine because each object member arrives with its own key event.
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  // The new container stays where it is until it is closed: nothing is added
  // to its parent meanwhile, so the pointer on the stack stays valid.
  bool open(Json&& container) {
    Json* at = place(std::move(container));
    stack_.push_back(Frame{at, nullptr});
    return true;
  }

  Json root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<Json> read(std::string_view text, std::string_view what, Limits limits) {
  const std::string subject(what);
  // Cheapest check first, then the depth scan, so a huge or deep text is rejected before the
  // parser builds anything.
  if (text.size() > limits.max_bytes) return err(subject + " is larger than " + describe_size(limits.max_bytes));
  if (nesting_depth(text, limits.max_depth) > limits.max_depth)
    return err(subject + " is nested deeper than " + std::to_string(limits.max_depth) + " levels");
  Builder builder;
  bool ok = false;
  try {
    // Strict mode rejects trailing text after the value, and the final false means comments are
    // not ignored but treated as errors.
    ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Caught so that read never throws, whatever the parser or an allocation raises.
    return err(subject + " is not valid JSON: " + e.what());
  }
  if (!ok) return err(subject + " is not valid JSON: " + builder.error());
  return builder.take();
}

}  // namespace tw::json
