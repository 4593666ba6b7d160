// The HTTP side of tarnwick-server: one listener on 127.0.0.1 and one on ::1
// at the same port, sharing the Host check and the page routes.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "server/options.hpp"
#include "base/result.hpp"

namespace httplib {
class Server;
}

namespace tw::server {

class HttpServer {
 public:
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 and ::1 at the configured port, exclusively: a port that
  // another process (another tarnwick-server included) listens on at either
  // address is an error, whose message names the address and the system's
  // reason. Both are needed because a browser may resolve "localhost" to
  // either. A host without an IPv6 loopback is served on 127.0.0.1 alone.
  tw::Status bind();

  // Accepts and answers requests until stop(); each listener runs on a thread
  // of its own, and request handlers on the library's worker threads, all of
  // which inherit the calling thread's signal mask. When one listener fails,
  // the other is stopped too and the failure is given.
  tw::Status serve();

  // Makes serve() return once in-flight requests and idle keep-alive
  // connections are done (the latter can take seconds). Safe from any thread
  // and more than once, also before serve() has started.
  void stop();

 private:
  Options options_;
  // [0] is 127.0.0.1, [1] is ::1; both exist for the object's whole life.
  std::array<std::unique_ptr<httplib::Server>, 2> listeners_;
  bool ipv6_ = true;  // false once bind() found no IPv6 loopback; bind()/serve() thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_requested_ = false;  // guarded by mutex_
  int ended_ = 0;                // listeners whose loop has returned; guarded by mutex_
};

}  // namespace tw::server
