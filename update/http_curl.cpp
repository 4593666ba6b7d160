/*
 * Runs one HTTP(S) GET through libcurl's easy interface and streams the body of a successful
 * answer to the caller's ChunkSink. http_get checks and builds the request headers and fills a
 * Transfer record that the three callbacks share through curl's user-data pointers, then blocks in
 * curl_easy_perform. on_header rebuilds the head at each status line, so after redirects only the
 * last answer's reason and Content-Length remain. on_body passes on only 2xx chunks, and
 * on_progress turns the caller's cancel flag into an abort. Afterwards a sink error wins over
 * curl's own error, and the final status and server reason go into the returned head.
 */
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "update/http.hpp"

#ifndef TW_UPDATE_VERSION
#define TW_UPDATE_VERSION "0.0.0"
#endif

namespace tw::update {
namespace {

// curl_global_init must run once before any handle is made; call_once lets concurrent first calls
// of http_get share that single init.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets unique_ptr free the easy handle and the header list on every early return of http_get.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// ASCII case-insensitive equality; the unsigned char cast keeps tolower defined for bytes above
// 127.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Leading space and tab are removed from the front; CR and LF only from the back, because curl
// hands each header line over with its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts only plain decimal digits: an empty text, a sign or any other character gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects before n * 10 + d can wrap: with n = 1844674407370955161, d = 5 still fits (the
    // result is UINT64_MAX), while d = 6 makes n exceed (UINT64_MAX - 6) / 10 and fails.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Null for codes not listed, so status_text falls back to the server's own reason text.
const char* canonical_reason(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

// State shared by the callbacks for one curl_easy_perform; the pointers borrow from http_get's
// frame and are only used while it runs. sink_error stays a success unless the sink fails.
struct Transfer {
  CURL* easy = nullptr;
  const ChunkSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  HttpHead head;
  std::string server_reason;
  Status sink_error;
};

// Returning the full line length tells curl the header was consumed; any other count would abort
// the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 1xx) starts afresh.
    t->head = HttpHead{};
    t->server_reason.clear();
    // The reason is everything after the second space: "HTTP/1.1 404 Not Found\r\n" gives "Not
    // Found", while "HTTP/2 200\r\n" has no second space and leaves it empty.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t->server_reason = std::string(trim(line.substr(sp2 + 1)));
    }
    return line.size();
  }
  // Content-Length is matched case-insensitively; a value parse_u64 rejects leaves content_length
  // empty, and a repeated header overwrites the earlier value.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-length"))
    t->head.content_length = parse_u64(trim(line.substr(colon + 1)));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long code = 0;
  // The code is read per chunk, because only the final answer after redirects decides whether its
  // body is passed on.
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (!is_success(code) || len == 0) return len;  // a failed answer's body is not wanted
  // Set here so the sink sees the status with every chunk.
  t->head.status = code;
  if (auto s = (*t->sink)(t->head, std::string_view(data, len)); !s) {
    t->sink_error = std::move(s);
    // Makes curl stop the transfer; http_get then returns the stored sink error rather than
    // curl's.
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK; it is only installed when a cancel flag
// was given.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load() ? 1 : 0;
}

}  // namespace

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string user_agent() { return std::string("tarnwick-update/") + TW_UPDATE_VERSION; }

// The canonical phrase wins over the server's: 404 with "Nope" gives "404 Not Found", 599 with
// "Custom" gives "599 Custom", and 599 with no reason gives "599".
std::string status_text(const HttpHead& head) {
  std::string s = std::to_string(head.status);
  if (const char* r = canonical_reason(head.status)) return s + " " + r;
  if (!head.reason.empty()) return s + " " + head.reason;
  return s;
}

Status validate_headers(const Headers& headers) {
  // With letters and digits these are the characters an HTTP token may hold; CR, LF and NUL are
  // barred from values so one header cannot turn into several lines.
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  for (const auto& [name, value] : headers) {
    if (name.empty()) return err("invalid HTTP header name: empty");
    for (char c : name) {
      auto u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || kTokenExtra.find(c) != std::string_view::npos))
        return err("invalid HTTP header name `" + name + "`");
    }
    for (char c : value)
      if (c == '\r' || c == '\n' || c == '\0') return err("invalid HTTP header value for `" + name + "`");
  }
  return {};
}

Result<HttpHead> http_get(const std::string& url, const HttpOptions& opts, const ChunkSink& sink) {
  curl_once();
  // Headers are checked before any curl handle exists.
  if (auto s = validate_headers(opts.headers); !s) return std::move(s).take_error();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return err("could not start an HTTP request");
  CURL* c = easy.get();

  bool has_accept = false;
  curl_slist* raw_list = nullptr;
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (!next) return false;
    raw_list = next;
    // Release first: after the first append the head pointer stays the same, so reset on the owned
    // pointer would otherwise free the list it is adopting.
    list.release();
    list.reset(raw_list);
    return true;
  };
  for (const auto& [name, value] : opts.headers) {
    if (iequals(name, "accept")) has_accept = true;
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return err("out of memory");
  }
  // The default Accept is added only when the caller supplied none of their own.
  if (!has_accept && !opts.default_accept.empty() && !append("Accept: " + opts.default_accept))
    return err("out of memory");

  Transfer t;
  t.easy = c;
  t.sink = &sink;
  t.cancel = opts.cancel;
  // Zeroed so that errbuf[0] tells whether curl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string ua = user_agent();

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals, which is required when it runs on threads other than the main
  // one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Larger chunks mean fewer writes and fewer progress events for a big archive.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Both the first request and every redirect target are limited to http and https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (opts.cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts.accept_invalid_certs ? 0L : 1L);
  // 2 is curl's value for checking the host name against the certificate; 0 turns the check off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts.accept_invalid_hostnames ? 0L : 2L);
  // The limit covers the whole transfer, redirects included, not just the connection.
  if (opts.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout->count()));
  // Without a proxy of our own, curl would still honour the environment's
  // proxy variables, as other programs of the system do.
  if (opts.proxy) curl_easy_setopt(c, CURLOPT_PROXY, opts.proxy->c_str());

  CURLcode rc = curl_easy_perform(c);
  if (!t.sink_error) return std::move(t.sink_error).take_error();
  if (rc != CURLE_OK) {
    // curl's detailed message is preferred over the generic text for the code; a cancel replaces
    // both.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK) why = "the transfer was cancelled";
    return err("error sending request for url (" + url + "): " + why);
  }
  // Read again here because on_body sets status only for non-empty 2xx chunks, so an answer
  // without a body would otherwise return status 0.
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.head.status = code;
  t.head.reason = t.server_reason;
  return t.head;
}

}  // namespace tw::update
