/*
 * Tests that construct_on_thread runs a configuration builder on a thread other than the caller's,
 * with a stack of at least 8 MiB, and turns both a builder's exception and a failed thread
 * creation into error text. probe_stack records its thread's stack size and id in globals, then
 * delegates to construct, so the test reads both after the call returns.
 */
#include "config/startup.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace tw::config {
namespace {

// Written only by probe_stack on the worker thread and read after construct_on_thread returns; it
// stays 0 if pthread_getattr_np fails, which makes the stack check fail.
std::size_t g_stack_bytes = 0;
pthread_t g_thread{};

Config probe_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &g_stack_bytes);
    pthread_attr_destroy(&attr);
  }
  g_thread = pthread_self();
  return construct();
}

// The exception text reappears in parentheses at the end of the expected error message.
Config throwing_build() { throw std::runtime_error("table 7 is torn"); }

TEST(ConstructOnThread, BuildsTheConfigurationOnAThreadWithAnEightMebibyteStack) {
  auto c = construct_on_thread(&probe_stack);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->product_name, "Tarnwick");
  EXPECT_EQ(c->default_icon.rgba.size(), 4096u);
  EXPECT_GE(g_stack_bytes, std::size_t{8} << 20);
  EXPECT_FALSE(pthread_equal(g_thread, pthread_self()));

  auto plain = construct_on_thread();
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->access.allowed.size(), 92u);
}

TEST(ConstructOnThread, ReportsAFailedConstructionInItsOwnWords) {
  auto c = construct_on_thread(&throwing_build);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "constructing the generated configuration failed during creation (table 7 is torn)");
}

// Pages of address space in use now, from /proc.
long mapped_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0;
  in >> pages;
  // statm's first field counts pages, so with 4096-byte pages, 5000 pages gives 20480000 bytes.
  return pages * sysconf(_SC_PAGESIZE);
}

TEST(ConstructOnThreadDeathTest, SaysNoThreadWithAnEightMebibyteStackCouldBeCreated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts when its own mappings fail under an address-space limit";
#endif
  // The threadsafe style re-runs the test binary for the death test instead of forking a process
  // that may already hold threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means the limit could not be set and 4 means construction unexpectedly worked;
  // only 101, after the error text reaches stderr, lets the message match.
  EXPECT_EXIT(
      {
        // Leave room for small allocations but not for an 8 MiB stack.
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(mapped_bytes() + (1 << 20));
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        auto c = construct_on_thread();
        if (c.ok()) _exit(4);
        std::fprintf(stderr, "%s\n", c.error().c_str());
        _exit(101);
      },
      ::testing::ExitedWithCode(101), "no thread with an 8 MiB stack could be created");
}

TEST(ConstructOnThread, RefusesAStackTheSystemCannotGive) {
  // Far more than any address space here, and below the minimum.
  for (std::size_t bytes : {std::size_t{1} << 50, std::size_t{16}}) {
    auto c = construct_on_thread(bytes);
    ASSERT_FALSE(c.ok()) << bytes;
    // The message is checked in two pieces because the size named between them varies with the
    // requested stack.
    EXPECT_NE(c.error().find("no thread with a"), std::string::npos) << c.error();
    EXPECT_NE(c.error().find("could be created"), std::string::npos) << c.error();
  }
}

}  // namespace
}  // namespace tw::config
