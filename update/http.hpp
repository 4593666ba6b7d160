// HTTP GET through libcurl with the system's certificate trust. Redirects are
// followed (http and https only), and the body of a 2xx answer is handed to
// the caller chunk by chunk, never gathered here.
//
// Blocking; call from a worker thread. Safe to run several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tw::update {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  Headers headers;                 // sent in this order
  std::string default_accept;      // sent as Accept unless `headers` has one
  std::optional<std::chrono::milliseconds> timeout;  // for the whole request
  std::optional<std::string> proxy;                  // a proxy URL
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  const std::atomic<bool>* cancel = nullptr;  // set: the transfer is aborted
};

struct HttpHead {
  long status = 0;
  std::string reason;  // canonical reason phrase, else the server's
  std::optional<std::uint64_t> content_length;  // absent or not a number: none
};

// Called for each chunk of a 2xx body, in order; an error aborts the transfer
// and becomes the result.
using ChunkSink = std::function<Status(const HttpHead& head, std::string_view chunk)>;

// The final answer's head once the body was read. Error: connection, TLS,
// timeout, proxy or the sink's error, as text for the user.
Result<HttpHead> http_get(const std::string& url, const HttpOptions& opts, const ChunkSink& sink);

// "tarnwick-update/{version}".
std::string user_agent();

// "404 Not Found".
std::string status_text(const HttpHead& head);

// Refuses names that are not HTTP tokens and values with CR, LF or NUL, so
// that a page cannot smuggle extra header lines into a request.
Status validate_headers(const Headers& headers);

bool is_success(long status);

}  // namespace tw::update
