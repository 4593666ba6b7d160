// Copying and writing JSON values of any depth without recursion. The
// library's own copy and dump recurse once per level, which a value nested
// a few thousand levels deep turns into a stack overflow (sooner under
// AddressSanitizer); values from pages and servers go through these instead.
// Pure; safe from any thread. Never throws.
#pragma once

#include <string>

#include "base/json_read.hpp"

namespace tw::json {

// A deep copy of `value`.
Json copy(const Json& value);

// Compact JSON text of `value`, as value.dump() would write it, with byte
// sequences that are not valid UTF-8 replaced by U+FFFD.
std::string write(const Json& value);
// Appends the same text to `out`.
void write_to(std::string& out, const Json& value);

}  // namespace tw::json
