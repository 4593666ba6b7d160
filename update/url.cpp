#include "update/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace tw::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* p) const { curl_free(p); }
};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

Result<std::string> url_scheme(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return err("out of memory while parsing a URL");
  std::string s(text);
  // Whitespace or control characters would be cut or kept silently by some
  // parsers; an address must not carry them at all.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return err("invalid URL `" + s + "`: contains whitespace or control characters");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err("invalid URL `" + s + "`: " + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return err("invalid URL `" + s + "`: no scheme");
  std::unique_ptr<char, CurlStrDeleter> owned(scheme);
  std::string out(scheme);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : version) {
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
  replace_all(s, "%7B%7Btarget%7D%7D", v.target);
  replace_all(s, "%7B%7Barch%7D%7D", v.arch);
  replace_all(s, "%7B%7Bbundle_type%7D%7D", v.bundle_type);
  replace_all(s, "{{current_version}}", version);
  replace_all(s, "{{target}}", v.target);
  replace_all(s, "{{arch}}", v.arch);
  replace_all(s, "{{bundle_type}}", v.bundle_type);
  auto scheme = url_scheme(s);
  if (!scheme) return std::move(scheme).take_error();
  return s;
}

}  // namespace tw::update
