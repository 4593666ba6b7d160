/*
 * Checks PoisonMutex. An exception that escapes while a guard is held marks the mutex poisoned for
 * good. Later guards still give access to the stored value but report the poison, and another
 * thread sees the same flag. Ordinary release, and exceptions thrown outside any guarded section,
 * leave it unpoisoned. It can also hold a SidecarManager that is either moved in or built in place
 * from a ServerLaunch.
 */
#include "base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/sidecar.hpp"
#include "tests/app/sidecar/support.hpp"

namespace tw {
namespace {

TEST(PoisonMutex, ExceptionLeavingTheLockedSectionPoisonsForGood) {
  PoisonMutex<int> m(1);
  try {
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  // Two rounds show that taking and releasing a guard never clears the poison. The value 2 written
  // just before the throw is still the stored value.
  for (int i = 0; i < 2; ++i) {
    auto g = m.lock();  // still obtained, and told
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(*g, 2);
  }
  EXPECT_TRUE(m.poisoned());
}

TEST(PoisonMutex, NormalReleaseAndExceptionsOutsideTheSectionLeaveItClean) {
  PoisonMutex<int> m(0);
  { auto g = m.lock(); }
  // A guard taken and released inside a destructor that runs during
  // unwinding did not see the exception start inside its section.
  struct LocksOnDestruction {
    PoisonMutex<int>* m;
    ~LocksOnDestruction() { auto g = m->lock(); }
  };
  try {
    LocksOnDestruction l{&m};
    throw std::runtime_error("outside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
  EXPECT_FALSE(m.lock().poisoned());
}

TEST(PoisonMutex, PoisonIsSeenFromAnotherThread) {
  PoisonMutex<int> m(0);
  std::thread t([&] {
    try {
      auto g = m.lock();
      throw 1;
    } catch (int) {
    }
  });
  t.join();
  EXPECT_TRUE(m.lock().poisoned());
}

TEST(PoisonMutex, HoldsASidecarManagerMovedInOrBuiltInPlace) {
  SidecarManager manager(test::fixture_launch({"--mode=never"}));
  PoisonMutex<SidecarManager> moved(std::move(manager));
  EXPECT_EQ(moved.lock()->launch().program, test::kFixture);
  EXPECT_EQ(moved.lock()->next_port(), 8100);
  PoisonMutex<SidecarManager> in_place(std::in_place, ServerLaunch{"/x/tarnwick-server", {}});
  EXPECT_EQ(in_place.lock()->launch().program, "/x/tarnwick-server");
  EXPECT_TRUE(in_place.lock()->ports().empty());
}

}  // namespace
}  // namespace tw
