/*
 * Copies and writes JSON trees without recursion. Each walk keeps a vector of frames, and each
 * frame holds a source node and the index of its next child. copy places an empty container or a
 * scalar in the destination before descending, so the frame pushed for it targets a container
 * whose parent gets nothing new while that frame is on top. write_to emits an opening bracket on
 * descent and the closing one when a frame's children are used up.
 */
#include "base/json_tree.hpp"

#include <vector>

namespace tw::json {

namespace {

using Members = Json::object_t::Container;

Json empty_like(const Json& v) { return v.is_object() ? Json::object() : Json::array(); }

void write_scalar(std::string& out, const Json& v) {
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing; an indent of -1 gives
  // compact output.
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_key(std::string& out, const std::string& key) {
  // Keys with no quote, backslash, control byte, DEL or non-ASCII byte need no escaping and are
  // copied straight; the others go through the library's string writer.
  bool plain = true;
  for (unsigned char c : key)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
      plain = false;
      break;
    }
  if (plain) {
    out += '"';
    out += key;
    out += '"';
  } else {
    write_scalar(out, Json(key));
  }
}

}  // namespace

Json copy(const Json& value) {
  // Scalars copy directly; only containers need the explicit stack.
  if (!value.is_structured()) return value;
  Json out = empty_like(value);
  struct Frame {
    const Json* from;
    Json* to;
    std::size_t next;
  };
  std::vector<Frame> stack{{&value, &out, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.from->size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    const Json* child = nullptr;
    Json* placed = nullptr;
    if (f.from->is_array()) {
      const auto& items = f.from->get_ref<const Json::array_t&>();
      auto& to = f.to->get_ref<Json::array_t&>();
      if (i == 0) to.reserve(items.size());
      child = &items[i];
      // Structured children go in empty and are filled when their own frame comes up; scalars are
      // copied whole.
      to.push_back(child->is_structured() ? empty_like(*child) : *child);
      placed = &to.back();
    } else {
      const Members& members = f.from->get_ref<const Json::object_t&>();
      Members& to = f.to->get_ref<Json::object_t&>();
      if (i == 0) to.reserve(members.size());
      child = &members[i].second;
      // The source's keys are unique already: no look-up needed.
      to.emplace_back(members[i].first, child->is_structured() ? empty_like(*child) : *child);
      placed = &to.back().second;
    }
    // `f` may dangle from here on.
    if (child->is_structured() && !child->empty()) stack.push_back(Frame{child, placed, 0});
  }
  return out;
}

void write_to(std::string& out, const Json& value) {
  if (!value.is_structured()) {
    write_scalar(out, value);
    return;
  }
  struct Frame {
    const Json* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  out += value.is_object() ? '{' : '[';
  stack.push_back(Frame{&value, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool object = f.node->is_object();
    if (f.next == f.node->size()) {
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    // A comma goes before every entry except the first of each container.
    if (i > 0) out += ',';
    const Json* child;
    if (object) {
      const Members& members = f.node->get_ref<const Json::object_t&>();
      const auto& member = members[i];
      write_key(out, member.first);
      out += ':';
      child = &member.second;
    } else {
      child = &f.node->get_ref<const Json::array_t&>()[i];
    }
    if (child->is_structured()) {
      out += child->is_object() ? '{' : '[';
      stack.push_back(Frame{child, 0});  // `f` may dangle from here on
    } else {
      write_scalar(out, *child);
    }
  }
}

std::string write(const Json& value) {
  std::string out;
  write_to(out, value);
  return out;
}

}  // namespace tw::json
