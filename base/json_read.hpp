// Reading JSON text that comes from outside (a page, a server): bounded
// before it is parsed, and parsed in time linear in its size.
//
// The bounds are checked in this order, each before any further work: the
// size of the text, then the nesting depth (a scan that skips strings), then
// the parse. Objects are built without the quadratic member look-up of an
// ordered object; a key given twice keeps its first position and its last
// value, as an ordered object's operator[] would.
//
// Depth: a scalar has depth 0, "[]" and "{}" depth 1, "[[]]" depth 2.
// Pure; safe from any thread. Never throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tw::json {

using Json = nlohmann::ordered_json;

// No real page or manifest comes near these; pages send arguments nested
// 10,000 deep in the reliability drills and must still be answered. Every
// operation the program applies to a value from outside (parse, copy, write,
// destroy) works without recursion, so the depth is bounded for time and
// memory, not for the stack.
inline constexpr std::size_t kMaxBytes = 16u << 20;  // 16 MiB
inline constexpr std::size_t kMaxDepth = 16384;

struct Limits {
  std::size_t max_bytes = kMaxBytes;
  std::size_t max_depth = kMaxDepth;
};

// The deepest nesting in `text`, counting brackets outside strings (escapes
// honoured). Stops early, returning a value above `stop_above`, once the
// depth passes it. Says nothing about whether the text is valid JSON.
std::size_t nesting_depth(std::string_view text, std::size_t stop_above);

// Error texts name the limit, with `what` in front ("the call", "the release
// JSON from …"):
//   "{what} is larger than 16 MiB"
//   "{what} is nested deeper than 16384 levels"
//   "{what} is not valid JSON: {parser's message}"
Result<Json> read(std::string_view text, std::string_view what, Limits limits = {});

// "16 MiB", "300 bytes": the size limit as the error texts name it.
std::string describe_size(std::size_t bytes);

}  // namespace tw::json
