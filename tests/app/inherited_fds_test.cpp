// The real application started the way a launcher or a script may start it:
// holding a descriptor without close-on-exec, here a lock. Its servers must
// not receive it, or a crash leaves every leftover server holding the lock.
// Needs X and the port range 8100-8199 (the port_range lock).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/app_harness.hpp"
#include "tests/support/files.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace at = tw::apptest;

namespace {

// Descriptors of `pid` above 2 with what each refers to.
std::vector<std::pair<int, std::string>> extra_descriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (fd > 2) out.emplace_back(fd, ec ? "?" : target.string());
  }
  return out;
}

// Live processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = tw::test_support::read_file(entry.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

bool can_lock(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

TEST(InheritedDescriptors, ServersGetOnlyTheStandardStreamsAndALeftoverHoldsNoLock) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test.sh provides Xvfb)";
  ASSERT_EQ(at::listening_ports(), std::vector<int>{}) << "ports 8100-8199 must be free";
  ASSERT_TRUE(at::wait_until_bindable(8110, 70s)) << "ports from 8100 stay held";

  at::Install inst(TW_TARNWICK, TW_REAL_SERVER);
  const fs::path lock = inst.dir() / "held.lock";
  // Without O_CLOEXEC, so the application inherits it as from a launcher.
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 3);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  at::AppRun run = inst.start();
  ::close(held);  // from here only the application's copy holds the lock

  ASSERT_TRUE(run.wait_for_log("Window created for ", 60s)) << run.log();
  const auto servers = inst.live_servers();
  ASSERT_EQ(servers.size(), 1u) << run.log();
  // The server's own descriptors are its listening and accepted sockets and
  // whatever its runtime makes (event or epoll descriptors), never a file.
  for (const auto& [fd, target] : extra_descriptors(servers[0])) {
    EXPECT_TRUE(target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0)
        << "descriptor " << fd << " -> " << target;
  }
  EXPECT_FALSE(can_lock(lock)) << "the application itself still holds the lock it was given";
  // The web engine's helper processes are children too, started by the engine.
  const auto helpers = children_of(run.pid());
  EXPECT_GT(helpers.size(), servers.size()) << "the web engine's processes were not found";
  for (pid_t child : helpers) {
    for (const auto& [fd, target] : extra_descriptors(child))
      EXPECT_NE(target, lock.string()) << "pid " << child << " inherited the lock as descriptor " << fd;
  }

  // A crash: the UI server is left behind, and must not keep the lock.
  run.signal(SIGKILL);
  ASSERT_TRUE(run.wait(10s));
  ASSERT_EQ(inst.live_servers(), servers);
  // Nothing but the application held it, so it is free once the application
  // is gone, while the leftover server lives on.
  EXPECT_TRUE(can_lock(lock)) << "a leftover of the application holds its lock";
  EXPECT_EQ(inst.live_servers(), servers);
}

}  // namespace
