// Quoting of a message for a fatal report: the text between double quotes,
// with backslash, double quote and control characters escaped, so that a
// message can never forge further lines or terminal controls on stderr.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// \t \r \n \0 \\ \" get their short escapes; other C0 and C1 controls and DEL
// become \u{hex}; bytes that are not valid UTF-8 become \x{hex}. Everything
// else, non-ASCII text included, is kept as it is.
std::string debug_quote(std::string_view text);

}  // namespace tw
