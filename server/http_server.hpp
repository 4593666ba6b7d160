// The HTTP side of tarnwick-server: one listener on 127.0.0.1, the Host check
// and the page routes.
#pragma once

#include <memory>

#include "server/options.hpp"
#include "src/result.hpp"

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

  // Binds 127.0.0.1 at the configured port, exclusively: a port that another
  // process (another tarnwick-server included) listens on is an error, whose
  // message names the address and the system's reason.
  tw::Status bind();

  // Accepts and answers requests on the calling thread until stop(). Request
  // handlers run on the library's worker threads, which inherit the calling
  // thread's signal mask. Gives an error only if the listener fails.
  tw::Status serve();

  // Closes the listener so serve() returns once in-flight requests and idle
  // keep-alive connections are done (the latter can take seconds). Safe from
  // any thread and more than once. A stop() that comes before serve() has
  // started listening is lost (the library ignores it), so the executable
  // does not rely on serve() returning: it exits shortly after a stop request.
  void stop();

 private:
  Options options_;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace tw::server
