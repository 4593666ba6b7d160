// UTF-8 checks for bytes that come from outside the program: environment
// values handed to servers, tool output and file names shown to the user.
// Pure functions, safe from any thread, no failure modes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// Length of the well-formed sequence that starts at `bytes[i]` (1 to 4), or 0
// when it is ill-formed (overlong forms, surrogates, values past U+10FFFF and
// truncated sequences included). `i` must be below bytes.size().
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode recommended practice), so the
// same input always reads the same way however it was split.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tw
