// The pages the server answers with. Their HTML, CSS and script live in
// server/assets/ and are compiled into the binary, so the executable needs no
// files beside it and the pages load no external assets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tw::server {

// Escapes the five characters that matter in HTML text and quoted attribute
// values. Byte sequences that are not valid UTF-8 become U+FFFD first, since
// the page is served as UTF-8 and a command-line argument can be any bytes.
std::string html_escape(std::string_view text);

// Replaces every "{{NAME}}" in the template by values.at(NAME) in one pass:
// inserted text is never scanned again, so a value containing "{{PORT}}" stays
// literal. A placeholder without a value is left as it is. Values are
// inserted as given; escaping is the caller's job.
std::string fill_template(std::string_view tpl, const std::map<std::string, std::string>& values);

// The session launcher, served by the UI server on `port`.
std::string launcher_page(std::uint16_t port);

// The page of one session server, showing `character` (escaped here).
std::string session_page(std::uint16_t port, std::string_view character);

}  // namespace tw::server
