/*
 * Builds the two page bodies by putting the embedded style and script, the port and, for a session
 * page, the escaped character name into the placeholders of the embedded HTML templates.
 */
#include "server/pages.hpp"

#include "base/utf8_text.hpp"
#include "server/embedded_assets.hpp"

namespace tw::server {

std::string html_escape(std::string_view text) {
  std::string out;
  // One extra byte per eight is a guess at the growth from escapes; the string still grows further
  // when needed.
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    // A length of 0 marks a byte that starts no valid sequence; only that byte is replaced, and
    // decoding resumes at the next one.
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Multibyte sequences are copied whole, because none of their bytes can be one of the escaped
    // ASCII characters.
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += text[i];
    }
    ++i;
  }
  return out;
}

std::string fill_template(std::string_view tpl, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(tpl.size());
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    const std::size_t open = tpl.find("{{", pos);
    // A "{{" with no later "}}" ends the scan, and the final append copies the rest verbatim.
    if (open == std::string_view::npos) break;
    const std::size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(tpl.substr(pos, open - pos));
    const auto it = values.find(std::string(tpl.substr(open + 2, close - open - 2)));
    if (it != values.end()) {
      out += it->second;
      pos = close + 2;
    } else {
      // Keep the braces and look again just after them: "{{{{PORT}}" still fills.
      out += "{{";
      pos = open + 2;
    }
  }
  out.append(tpl.substr(pos));
  return out;
}

std::string launcher_page(std::uint16_t port) {
  return fill_template(assets::launcher_html, {
                                                  {"STYLE", std::string(assets::page_css)},
                                                  {"SCRIPT", std::string(assets::launcher_js)},
                                                  {"PORT", std::to_string(port)},
                                              });
}

std::string session_page(std::uint16_t port, std::string_view character) {
  return fill_template(assets::session_html, {
                                                 {"STYLE", std::string(assets::page_css)},
                                                 {"PORT", std::to_string(port)},
                                                 {"CHARACTER", html_escape(character)},
                                                 {"EMPTY", character.empty() ? "empty" : ""},
                                             });
}

}  // namespace tw::server
