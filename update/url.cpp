/*
 * Fills the placeholders of an update endpoint address and checks that the result parses as an
 * absolute URL with a scheme; only the version value is percent-encoded first.
 */
#include "update/url.hpp"

#include "base/url.hpp"

namespace tw::update {
namespace {

// Resumes searching after the inserted text, so a replacement that contains `from` is not replaced
// again: "a" to "aa" on "a" gives "aa" and stops.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

Result<std::string> url_scheme(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return err("invalid URL `" + std::string(text) + "`: " + parsed.error());
  if (parsed->scheme.empty()) return err("invalid URL `" + std::string(text) + "`: no scheme");
  return std::move(parsed->scheme);
}

std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : version) {
    // Bytes above 127 cover each byte of a multi-byte UTF-8 character, so "1.0+é" becomes
    // "1.0%2B%C3%A9".
    if (c < 32 || c == 127 || c == '+' || c > 127) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> substitute_endpoint(std::string_view endpoint, const Substitution& v) {
  std::string s(endpoint);
  std::string version = encode_version(v.current_version);
  replace_all(s, "%7B%7Bcurrent_version%7D%7D", version);
  // Target, arch and bundle type go in unencoded, so the URL check below rejects them if they hold
  // spaces or other characters the parser refuses.
  replace_all(s, "%7B%7Btarget%7D%7D", v.target);
  replace_all(s, "%7B%7Barch%7D%7D", v.arch);
  replace_all(s, "%7B%7Bbundle_type%7D%7D", v.bundle_type);
  replace_all(s, "{{current_version}}", version);
  replace_all(s, "{{target}}", v.target);
  replace_all(s, "{{arch}}", v.arch);
  replace_all(s, "{{bundle_type}}", v.bundle_type);
  // Only success matters here; the scheme is dropped and the substituted text is returned.
  auto scheme = url_scheme(s);
  if (!scheme) return std::move(scheme).take_error();
  return s;
}

}  // namespace tw::update
