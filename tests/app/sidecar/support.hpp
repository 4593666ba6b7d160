// Helpers shared by the supervision tests: temporary folders, environment
// overrides, sockets held on loopback ports and reading what the fixture
// server recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/sidecar.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw::test {

inline const std::filesystem::path kFixture = TW_FIXTURE_SERVER;

using test_support::TempDir;

// Sets or unsets one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A socket on a loopback address at `port` held by this test process:
// listening (a foreign server) or only bound (a port that refuses connections
// yet cannot be bound).
class HeldPort {
 public:
  enum Kind { kListening, kBoundOnly };
  HeldPort(Port port, Kind kind, Loopback address = Loopback::kIpv4)
      : fd_(::socket(address == Loopback::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (kind == kListening) {
      const int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    int bound;
    if (address == Loopback::kIpv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ok_ = bound == 0 && (kind == kBoundOnly || ::listen(fd_, 16) == 0);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(HeldPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ok_(o.ok_) {}
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

inline std::vector<std::string> read_nul_list(const std::filesystem::path& p) {
  const std::string all = test_support::read_file(p);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < all.size()) {
    const std::size_t j = all.find('\0', i);
    out.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

using test_support::read_file;

// Polls `cond` every 10 ms for up to `limit`; a bound against hangs, not a
// measure of speed.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// True while `pid` names a live process (not gone, not a zombie).
inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z';
}

// A launch recipe running the fixture with the given leading options.
inline ServerLaunch fixture_launch(std::vector<std::string> options) {
  return ServerLaunch{kFixture, std::move(options)};
}

}  // namespace tw::test
