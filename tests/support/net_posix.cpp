/*
 * Loopback socket helpers. free_port asks the kernel for a port by binding to port 0 and reading
 * the choice back with getsockname. can_connect parses an address literal and makes one blocking
 * TCP connect. Socket closes its descriptor when it leaves scope, so each early return releases
 * it.
 */
#include "tests/support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tw::test_support {
namespace {

class Socket {
 public:
  // SOCK_CLOEXEC keeps these sockets out of processes that tests start with exec.
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::uint16_t free_port() {
  // Each pass closes its socket at the end of the scope and asks again whenever the kernel picks a
  // port in 8100-8199.
  for (;;) {
    Socket s(AF_INET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 0;
    }
    const std::uint16_t port = ntohs(addr.sin_port);
    if (port < 8100 || port > 8199) return port;  // leave the application's range alone
  }
}

bool can_connect(const std::string& address, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = family = AF_INET6;
    a6->sin6_port = htons(port);
    // inet_pton accepts only numeric literals, so a host name such as "localhost" gives false
    // without any lookup.
    if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1) return false;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1) return false;
    len = sizeof(sockaddr_in);
  }
  Socket s(family);
  if (s.get() < 0) return false;
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  // Only a completed connection counts; a refusal and any other error both give false.
  return rc == 0;
}

}  // namespace tw::test_support
