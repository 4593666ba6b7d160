#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>

#include "base/json_read.hpp"
#include "base/json_tree.hpp"

namespace tw::json {
namespace {

// Alternating arrays and objects, `depth` levels: [{"k":[{"k":[]}]}] and so on.
std::string nested_text(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    if (i + 1 == depth) {
      open += "[";
      close.insert(0, "]");
    } else if (i % 2 == 0) {
      open += "[";
      close.insert(0, "]");
    } else {
      open += "{\"k\":";
      close.insert(0, "}");
    }
  }
  return open + close;
}

TEST(JsonRead, RefusesBySizeThenDepthThenSyntaxNamingTheLimit) {
  struct Case {
    std::string text;
    Limits limits;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"[1,2,3]", {7, 8}, nullptr},
      {"[1,2,3] ", {7, 8}, "the call is larger than 7 bytes"},
      // Size is checked first, before the depth scan and the parse.
      {std::string(40, '['), {32, 8}, "the call is larger than 32 bytes"},
      {"[[[]]]", {64, 3}, nullptr},
      {"[[[[]]]]", {64, 3}, "the call is nested deeper than 3 levels"},
      // Depth is checked before syntax, so an unclosed flood is refused for depth.
      {"[[[[", {64, 3}, "the call is nested deeper than 3 levels"},
      // Brackets inside strings, escaped quotes included, do not count.
      {R"(["[[[[", "\"[[[[", {"k":"{{{{\\"}])", {64, 2}, nullptr},
      {"{\"a\":", {64, 3}, "the call is not valid JSON: "},
      {"", {64, 3}, "the call is not valid JSON: "},
      {"[1] [2]", {64, 3}, "the call is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = read(c.text, "the call", c.limits);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
  EXPECT_EQ(describe_size(kMaxBytes), "16 MiB");
  auto big = read(std::string(kMaxBytes + 1, ' '), "the call");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "the call is larger than 16 MiB");
}

TEST(JsonRead, KeepsMemberOrderAndGivesARepeatedKeyItsFirstPlaceAndLastValue) {
  auto small = read(R"({"b":1,"a":2,"b":3,"c":{"z":0,"y":1}})", "x");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->dump(), R"({"b":3,"a":2,"c":{"z":0,"y":1}})");

  // Past the linear look-up: a large object with repeats, read in linear time
  // (a quadratic reader would take hours over these 200,000 members).
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"again\",\"k199999\":null}";
  auto large = read(text, "x");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->size(), 200000u);
  EXPECT_EQ((*large)["k5"], "again");
  EXPECT_EQ((*large)["k199999"], nullptr);
  EXPECT_EQ(large->begin().key(), "k0");
  EXPECT_EQ(std::next(large->begin(), 5).key(), "k5");
}

TEST(JsonTree, WritesWhatTheLibraryWouldAndCopiesFaithfully) {
  const std::string bad_utf8 = "a\xff\xfe";
  Json values[] = {
      Json(nullptr), Json(true), Json(-5), Json(18446744073709551615ull), Json(1.5), Json(1e308), Json("é \"q\" \\ \n"),
      Json(bad_utf8), Json::array(), Json::object(),
      Json::parse(R"({"z":[1,{"y":[],"x":{}},"s"],"a":{"é\n":null,"\"":[[[]]]},"m":-0.0})"),
  };
  values[10]["bad"] = bad_utf8;
  for (const Json& v : values) {
    const std::string expected = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(write(v), expected);
    EXPECT_EQ(write(copy(v)), expected);
  }
  std::string out = "x";
  write_to(out, Json::array({1}));
  EXPECT_EQ(out, "x[1]");
}

// The deepest value the bounds admit is read, copied, written and destroyed
// on the main thread and on a worker thread (whose stack is the default) with
// no recursion per level; under AddressSanitizer a recursive copy or dump
// overflows the stack at a few thousand levels.
TEST(JsonTree, HandlesTheDeepestAdmittedValueOnAnyThread) {
  const std::string text = nested_text(kMaxDepth);
  ASSERT_EQ(nesting_depth(text, kMaxDepth + 1), kMaxDepth);
  auto work = [&text] {
    auto v = read(text, "x");
    if (!v) return std::string("read: ") + v.error();
    Json c = copy(*v);
    Json wrapped = Json::object();
    wrapped["value"] = std::move(c);
    const std::string written = write(wrapped);
    if (written != "{\"value\":" + text + "}") return std::string("written text differs");
    return std::string();
  };
  EXPECT_EQ(work(), "");
  std::string on_worker = "not run";
  std::thread t([&] { on_worker = work(); });
  t.join();
  EXPECT_EQ(on_worker, "");

  auto deeper = read(nested_text(kMaxDepth + 1), "x");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "x is nested deeper than 16384 levels");
}

}  // namespace
}  // namespace tw::json
