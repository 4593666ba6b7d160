// Base fixture for tests that use the real port range 8100-8199. They assume
// the range is free when they start (ctest serialises them with every other
// user of the range through RESOURCE_LOCK port_range) and leave it free:
// managers stop their servers on destruction, and any process group a test
// starts by hand is killed in TearDown even when the test failed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <vector>

#include "tests/app/sidecar/support.hpp"

namespace tw::test {

class PortRangeTest : public ::testing::Test {
 protected:
  // A run of another suite may leave connections lingering on the range for
  // up to a minute (TIME_WAIT of a server without address reuse), and a
  // lingering port is rightly judged busy: wait for the range to settle. A
  // live listener will not go away by waiting, so that fails at once.
  void SetUp() override {
    std::string listening;
    for (int p = kFirstPort; p <= kLastPort; ++p) {
      if (loopback_accepts(static_cast<Port>(p), std::chrono::milliseconds(200))) listening += " " + std::to_string(p);
    }
    ASSERT_TRUE(listening.empty()) << "something listens on the range:" << listening;
    auto busy_ports = [] {
      std::string busy;
      for (int p = kFirstPort; p <= kLastPort; ++p) {
        if (!loopback_can_listen(static_cast<Port>(p))) busy += " " + std::to_string(p);
      }
      return busy;
    };
    const bool settled = eventually([&] { return busy_ports().empty(); }, std::chrono::seconds(70));
    ASSERT_TRUE(settled) << "ports still busy:" << busy_ports();
  }

  // Starts the fixture (or any program) in its own process group, outside
  // any manager, and remembers it for TearDown.
  pid_t start_unmanaged(const std::filesystem::path& program, std::vector<std::string> args) {
    auto child = ChildProcess::start(Command{program, std::move(args), std::nullopt, true});
    if (!child.ok()) {
      ADD_FAILURE() << child.error();
      return -1;
    }
    groups_.push_back(child->pid());
    return child->pid();
  }
  void TearDown() override {
    for (pid_t g : groups_) {
      ::kill(-g, SIGKILL);
      int st = 0;
      while (::waitpid(g, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // Lines written to standard error while `f` ran.
  template <class F>
  static std::vector<std::string> stderr_lines(F f) {
    ::testing::internal::CaptureStderr();
    f();
    const std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t j = text.find('\n', i);
      lines.push_back(text.substr(i, j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    return lines;
  }
  static std::string skip_line(int port) {
    return "Port " + std::to_string(port) + " is in use by another process \u2014 skipping";
  }

 private:
  std::vector<pid_t> groups_;
};

}  // namespace tw::test
