// URL checks and the placeholder substitution of endpoint addresses, on
// libcurl's URL parser. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw::update {

struct Platform;

// The URL's scheme in lower case ("https"), or an error when the text is not
// an absolute URL (base/url.hpp's rules: no whitespace, control characters,
// backslashes or non-ASCII bytes).
Result<std::string> url_scheme(std::string_view text);

// The percent-encoding that the current-version placeholder gets: control
// characters (0-31, 127), '+' and every byte above 127.
std::string encode_version(std::string_view version);

struct Substitution {
  std::string current_version;
  std::string target;  // the check's `target`, else the operating system
  std::string arch;
  std::string bundle_type;
};

// Replaces the percent-encoded placeholder forms, then the plain ones, and
// parses the result as an absolute URL. Error: the URL parser's complaint.
Result<std::string> substitute_endpoint(std::string_view endpoint, const Substitution& values);

}  // namespace tw::update
