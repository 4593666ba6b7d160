/*
 * Wraps libcurl's URL API to check text and copy out scheme, host, port and the normalised
 * address. Each part is fetched through get_part, whose Text owner frees libcurl's string with
 * curl_free; a part libcurl cannot give leaves its field empty. UrlDeleter frees the CURLU handle
 * on every return.
 */
#include "base/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace tw {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;

Text get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK) return Text(nullptr);
  return Text(p);
}

bool is_whitespace_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

bool has_stray_character(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_whitespace_or_control(c) || c > 0x7f || c == '\\') return true;
  }
  return false;
}

Result<ParsedUrl> parse_url(std::string_view text) {
  // Checked apart from has_stray_character so that whitespace and control bytes get their own
  // message; this also refuses NUL, so the NUL-terminated copy passed to curl_url_set cannot be
  // cut short by an embedded zero.
  for (char ch : text)
    if (is_whitespace_or_control(static_cast<unsigned char>(ch))) return err("contains whitespace or control characters");
  if (has_stray_character(text)) return err("contains a backslash or a non-ASCII byte");
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return err("out of memory");
  const std::string z(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, z.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  ParsedUrl out;
  if (Text s = get_part(u.get(), CURLUPART_SCHEME)) out.scheme = s.get();
  for (char& c : out.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (Text h = get_part(u.get(), CURLUPART_HOST)) out.host = h.get();
  if (Text p = get_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) out.port = p.get();
  if (Text w = get_part(u.get(), CURLUPART_URL)) out.url = w.get();
  return out;
}

}  // namespace tw
