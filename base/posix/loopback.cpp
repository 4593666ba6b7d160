#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/loopback.hpp"

namespace tw {
namespace {

class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM, 0)) {
    // Without close-on-exec a server started meanwhile on another thread
    // would inherit the probe socket and keep the port looking busy.
    if (fd_ >= 0 && ::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0) reset();
  }
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

sockaddr_in loopback_address(Port port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool loopback_accepts(Port port, std::chrono::milliseconds timeout) {
  Socket s(AF_INET);
  if (!s.ok()) return false;
  const int fl = ::fcntl(s.fd(), F_GETFL);
  if (fl < 0 || ::fcntl(s.fd(), F_SETFL, fl | O_NONBLOCK) != 0) return false;
  const sockaddr_in addr = loopback_address(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{s.fd(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return false;
    return soerr == 0;
  }
}

ListenTry try_listen(Loopback address, Port port) {
  auto failed = [](int e) {
    switch (e) {
      case EADDRINUSE: return ListenTry{ListenTry::kInUse, e};
      case EADDRNOTAVAIL:
      case EAFNOSUPPORT: return ListenTry{ListenTry::kNoAddress, e};
      default: return ListenTry{ListenTry::kFailed, e};
    }
  };
  const bool v6 = address == Loopback::kIpv6;
  errno = 0;
  Socket s(v6 ? AF_INET6 : AF_INET);
  if (!s.ok()) return failed(errno != 0 ? errno : EBADF);
  const int one = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed(errno);
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    const sockaddr_in addr = loopback_address(port);
    rc = ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(s.fd(), 128) != 0) return failed(errno);
  return ListenTry{ListenTry::kListened, 0};
}

bool loopback_can_listen(Port port) {
  if (try_listen(Loopback::kIpv4, port).outcome != ListenTry::kListened) return false;
  const auto v6 = try_listen(Loopback::kIpv6, port).outcome;
  return v6 == ListenTry::kListened || v6 == ListenTry::kNoAddress;
}

}  // namespace tw
