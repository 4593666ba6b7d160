// Reading an absolute URL with libcurl's URL parser: the one place the tree
// parses addresses, so that every caller refuses the same stray characters.
//
// Text with a byte at or below 0x20, 0x7f or above, or a backslash is refused
// before the parser sees it: a parser that trims or keeps such bytes silently
// would accept text that no browser hands over as an address, and a backslash
// is where libcurl and the web's URL rules disagree on the host.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw {

// An address as libcurl normalised it.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // empty when there is none
  std::string port;    // with the scheme's default filled in; empty when unknown
  std::string url;     // the whole address, normalised
};

// True when `text` holds a byte that parse_url refuses before parsing.
bool has_stray_character(std::string_view text);

// Any scheme is accepted, known to libcurl or not. Errors: "contains
// whitespace or control characters" (bytes up to 0x20, and 0x7f), "contains a
// backslash or a non-ASCII byte", "out of memory", or the parser's own text
// ("Port number was not a decimal number between 0 and 65535").
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace tw
