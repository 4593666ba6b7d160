// A loopback TCP server that answers every connection with the same raw
// bytes, for answers that a real HTTP server would never write (an unreadable
// Content-Length). Serves until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace tw::update::testing {

class RawServer {
 public:
  // Binds port 0 on the loopback address so the system picks a free port, then reads it back with
  // getsockname. If socket, bind or listen fails, the constructor returns early: port_ stays 0 and
  // no serving thread is started.
  explicit RawServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, after fd_ and port_ are set, because serve() reads fd_ through the
    // captured this.
    thread_ = std::thread([this] { serve(); });
  }
  // serve() rechecks stop_ after each 50 ms poll timeout, so the join waits for at most one
  // timeout plus any connection in progress. The listening socket is closed only after the join,
  // so serve() never polls a closed descriptor.
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Serves one connection at a time. It reads until the blank line that ends the request headers,
  // or until the peer stops sending, and ignores any body. It then writes the whole response and
  // half-closes the connection so the client sees end of stream.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t off = 0;
      while (off < response_.size()) {
        // MSG_NOSIGNAL makes a client that has already gone away produce an error here instead of
        // a SIGPIPE that would end the test process.
        ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tw::update::testing
