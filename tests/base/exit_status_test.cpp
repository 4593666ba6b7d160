#include "base/exit_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace tw {
namespace {

// Raw wait statuses in the Linux/BSD encoding: code << 8 for an exit, the
// signal number for a signal death, plus 0x80 when a core was written.
struct StatusCase {
  int raw;
  const char* text;
};

TEST(ExitStatusText, MatchesTheConventionalWording) {
  const StatusCase cases[] = {
      {0, "exit status: 0"},
      {2 << 8, "exit status: 2"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
      {SIGRTMIN + 1, nullptr},  // no conventional name: number only
  };
  for (const auto& c : cases) {
    const auto s = ExitStatus::from_wait_status(c.raw);
    if (c.text == nullptr) {
      EXPECT_EQ(s.to_string(), "signal: " + std::to_string(c.raw));
    } else {
      EXPECT_EQ(s.to_string(), c.text) << "raw " << c.raw;
    }
  }
}

TEST(ExitStatusText, SeparatesCodesFromSignals) {
  const auto exited = ExitStatus::from_wait_status(3 << 8);
  EXPECT_EQ(exited.code(), 3);
  EXPECT_FALSE(exited.signal().has_value());
  EXPECT_FALSE(exited.success());
  const auto killed = ExitStatus::from_wait_status(SIGKILL);
  EXPECT_FALSE(killed.code().has_value());
  EXPECT_EQ(killed.signal(), SIGKILL);
  EXPECT_FALSE(killed.core_dumped());
}

}  // namespace
}  // namespace tw
