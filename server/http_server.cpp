#include "server/http_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "server/host_check.hpp"
#include "server/pages.hpp"
#include "base/loopback.hpp"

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

// Host check, headers and routes, the same on every listener.
void configure(httplib::Server& http, const Options& options) {
  const std::uint16_t port = options.port;
  http.set_socket_options(exclusive_socket_options);
  http.set_default_headers(common_headers());

  http.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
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

  const std::string page = options.character ? session_page(port, *options.character) : launcher_page(port);
  http.Get("/", [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  http.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    res.set_content(status_text(res.status), "text/plain; charset=utf-8");
  });
}

std::string address_text(int index, std::uint16_t port) {
  return (index == 0 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

std::string cannot_listen(int index, std::uint16_t port, int error) {
  return "cannot listen on " + address_text(index, port) + ": " +
         (error != 0 ? std::strerror(error) : "the address could not be bound");
}

}  // namespace

HttpServer::HttpServer(Options options) : options_(std::move(options)) {
  for (auto& listener : listeners_) {
    listener = std::make_unique<httplib::Server>();
    configure(*listener, options_);
  }
}

HttpServer::~HttpServer() = default;

tw::Status HttpServer::bind() {
  const std::uint16_t port = options_.port;
  errno = 0;
  if (!listeners_[0]->bind_to_port("127.0.0.1", port)) return tw::err(cannot_listen(0, port, errno));
  if (listeners_[1]->bind_to_port("::1", port)) return {};
  // The library keeps the reason to itself, so the same attempt is made once
  // more by hand to learn it.
  const ListenTry again = try_listen(Loopback::kIpv6, port);
  switch (again.outcome) {
    case ListenTry::kNoAddress:
      ipv6_ = false;
      return {};
    case ListenTry::kListened:  // whoever held it has just let go
      if (listeners_[1]->bind_to_port("::1", port)) return {};
      return tw::err(cannot_listen(1, port, 0));
    default:
      return tw::err(cannot_listen(1, port, again.error));
  }
}

tw::Status HttpServer::serve() {
  std::vector<int> running;
  running.push_back(0);
  if (ipv6_) running.push_back(1);
  std::array<bool, 2> listened_ok{true, true};
  std::vector<std::thread> threads;
  for (int i : running) {
    threads.emplace_back([this, i, &listened_ok] {
      const bool ok = listeners_[i]->listen_after_bind();
      {
        std::lock_guard lock(mutex_);
        listened_ok[i] = ok;
        ++ended_;
      }
      changed_.notify_all();
    });
  }

  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop_requested_ || ended_ > 0; });
  // One listener alone would leave its address to anyone. The library ignores
  // a stop that comes before its loop runs, so it is repeated until every
  // loop has returned.
  while (ended_ < static_cast<int>(running.size())) {
    lock.unlock();
    for (int i : running) listeners_[i]->stop();
    lock.lock();
    changed_.wait_for(lock, std::chrono::milliseconds(20),
                      [&] { return ended_ == static_cast<int>(running.size()); });
  }
  lock.unlock();
  for (auto& t : threads) t.join();

  for (int i : running) {
    if (!listened_ok[i]) return tw::err("the listener on " + address_text(i, options_.port) + " failed");
  }
  return {};
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  changed_.notify_all();
  // An unbound or idle listener ignores this.
  for (auto& listener : listeners_) listener->stop();
}

}  // namespace tw::server
