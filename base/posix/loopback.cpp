#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/loopback.hpp"
#include "base/unique_fd.hpp"

namespace tw {
namespace {

UniqueFd open_socket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  // Without close-on-exec a server started meanwhile on another thread
  // would inherit the probe socket and keep the port looking busy.
  if (fd.valid() && ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) fd.reset();
  return fd;
}

sockaddr_in loopback_address(Port port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool loopback_accepts(Port port, std::chrono::milliseconds timeout) {
  const UniqueFd s = open_socket(AF_INET);
  if (!s.valid()) return false;
  const int fl = ::fcntl(s.get(), F_GETFL);
  // Non-blocking, so connect returns at once and the wait is bounded by timeout through poll
  // below.
  if (fl < 0 || ::fcntl(s.get(), F_SETFL, fl | O_NONBLOCK) != 0) return false;
  const sockaddr_in addr = loopback_address(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // EINPROGRESS or EINTR leave the attempt pending; any other errno means the connection was
  // refused or failed.
  if (errno != EINPROGRESS && errno != EINTR) return false;

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The deadline is fixed once, so a retry after EINTR waits only for the time left instead of a
    // fresh timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{s.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Writability only says the attempt finished; SO_ERROR tells whether it succeeded, for example
    // ECONNREFUSED when nothing listens.
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return false;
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
  // Cleared so that a failed open_socket that left errno untouched is still reported, as EBADF.
  errno = 0;
  const UniqueFd s = open_socket(v6 ? AF_INET6 : AF_INET);
  if (!s.valid()) return failed(errno != 0 ? errno : EBADF);
  const int one = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed(errno);
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    const sockaddr_in addr = loopback_address(port);
    rc = ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(s.get(), 128) != 0) return failed(errno);
  return ListenTry{ListenTry::kListened, 0};
}

bool loopback_can_listen(Port port) {
  // IPv4 must succeed; for IPv6, a host without that loopback still counts as free.
  if (try_listen(Loopback::kIpv4, port).outcome != ListenTry::kListened) return false;
  const auto v6 = try_listen(Loopback::kIpv6, port).outcome;
  return v6 == ListenTry::kListened || v6 == ListenTry::kNoAddress;
}

}  // namespace tw
