// UTF-8 checks for bytes that come from outside the program: environment
// values handed to servers, tool output and file names shown to the user.
// Pure functions, safe from any thread, no failure modes.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommended practice), so the
// same input always reads the same way however it was split.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tw
