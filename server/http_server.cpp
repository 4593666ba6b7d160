#include "server/http_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <httplib.h>

#include "server/host_check.hpp"
#include "server/pages.hpp"

namespace tw::server {
namespace {

// The library's default also sets SO_REUSEPORT, which would let a second
// server bind a port that one already listens on and split its connections.
void exclusive_socket_options(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// No X-Frame-Options: the launcher shows session pages in frames, across
// origins (127.0.0.1 frames localhost). frame-ancestors keeps that to our own
// loopback pages. Nothing here limits script or connections, so the shell's
// injected page API keeps working.
httplib::Headers common_headers() {
  return {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "base-uri 'none'; object-src 'none'; frame-ancestors 'self' http://127.0.0.1:* http://localhost:*"},
  };
}

std::string status_text(int status) {
  switch (status) {
    case 400: return "400 Bad Request\n";
    case 404: return "404 Not Found\n";
    case 405: return "405 Method Not Allowed\n";
    default: return std::to_string(status) + "\n";
  }
}

}  // namespace

HttpServer::HttpServer(Options options) : options_(std::move(options)), http_(std::make_unique<httplib::Server>()) {
  const std::uint16_t port = options_.port;
  http_->set_socket_options(exclusive_socket_options);
  http_->set_default_headers(common_headers());

  http_->set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    // Two Host headers could be judged by one and served by the other.
    if (req.get_header_value_count("Host") == 1 && host_allowed(req.get_header_value("Host"), port)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const std::string p = std::to_string(port);
    res.status = 421;
    res.set_content("Misdirected request: this server answers only to 127.0.0.1:" + p + " and localhost:" + p + ".\n",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

  const std::string page = options_.character ? session_page(port, *options_.character) : launcher_page(port);
  http_->Get("/", [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  http_->Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
  });
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    res.set_content(status_text(res.status), "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() = default;

tw::Status HttpServer::bind() {
  errno = 0;
  if (http_->bind_to_port("127.0.0.1", options_.port)) return {};
  const int e = errno;
  return tw::err("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
                 (e != 0 ? std::strerror(e) : "the address could not be bound"));
}

tw::Status HttpServer::serve() {
  if (http_->listen_after_bind()) return {};
  return tw::err("the listener on 127.0.0.1:" + std::to_string(options_.port) + " failed");
}

void HttpServer::stop() { http_->stop(); }

}  // namespace tw::server
