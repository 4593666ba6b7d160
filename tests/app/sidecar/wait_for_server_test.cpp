/*
 * Tests wait_for_server, which waits until a spawned server's port accepts connections. A
 * listening port counts as ready whoever holds it, even while another thread holds the manager's
 * lock. An exit during startup is reported with its status and the program path, and a server that
 * never listens times out. Failures leave the entry registered. When the lock is poisoned, the
 * exit check is skipped and only the time-out ends the wait.
 */
#include "app/wait_for_server.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tests/app/sidecar/port_range.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::PortRangeTest;

class WaitForServer : public PortRangeTest {};

TEST_F(WaitForServer, ListeningServerSucceedsWithoutTakingTheLock) {
  PoisonMutex<SidecarManager> sidecar(std::in_place, test::fixture_launch({"--mode=listen"}));
  ASSERT_EQ(sidecar.lock()->spawn(std::nullopt).value(), 8100);
  ASSERT_TRUE(test::eventually([] { return SidecarManager::health_check(8100); }));

  // Another thread holds the lock throughout: the wait can only finish if it
  // never asks for it.
  std::promise<void> locked, done;
  std::thread holder([&] {
    auto g = sidecar.lock();
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  // The wait runs on another thread under a 10 s bound, so a wait that blocks on the lock fails
  // the test instead of hanging it. done is set before the join either way, which releases the
  // holder.
  auto result = std::async(std::launch::async, [&] { return wait_for_server(8100, sidecar); });
  const bool finished = result.wait_for(10s) == std::future_status::ready;
  done.set_value();
  holder.join();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(result.get().ok());
}

TEST_F(WaitForServer, DelayedListenerIsAwaited) {
  // This fixture listens only after its delay option, so the early probes are refused and the wait
  // must keep trying.
  PoisonMutex<SidecarManager> sidecar(std::in_place, test::fixture_launch({"--mode=delay:700"}));
  ASSERT_EQ(sidecar.lock()->spawn(std::nullopt).value(), 8100);
  const Status s = wait_for_server(8100, sidecar);
  EXPECT_TRUE(s.ok()) << s.error();
}

TEST_F(WaitForServer, EarlyExitIsReportedWithStatusAndProgram) {
  struct Case {
    const char* mode;
    const char* status;
  } cases[] = {{"--mode=exit:2", "exit status: 2"}, {"--mode=raise:9", "signal: 9 (SIGKILL)"}};
  for (const auto& c : cases) {
    PoisonMutex<SidecarManager> sidecar(std::in_place, test::fixture_launch({c.mode}));
    ASSERT_EQ(sidecar.lock()->spawn(std::nullopt).value(), 8100);
    const Status s = wait_for_server(8100, sidecar);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), std::string("tarnwick-server on port 8100 exited during startup (") + c.status +
                             "). This usually means the sidecar rejected an argument or failed to import; run " +
                             test::kFixture.string() + " directly to see the error (INSTALL.md shows how).");
    EXPECT_EQ(sidecar.lock()->ports(), std::vector<Port>{8100}) << "the entry stays registered";
  }
}

TEST_F(WaitForServer, NeverListeningServerTimesOutAndStaysRegistered) {
  PoisonMutex<SidecarManager> sidecar(std::in_place, test::fixture_launch({"--mode=never"}));
  ASSERT_EQ(sidecar.lock()->spawn(std::nullopt).value(), 8100);
  // A one-second limit keeps the test short; the message gives it as 1s.
  const Status s = wait_for_server(8100, sidecar, 1s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Server on port 8100 did not become ready within 1s");
  auto g = sidecar.lock();
  EXPECT_EQ(g->ports(), std::vector<Port>{8100});
  // A time-out does not stop the server: it stays registered, not exited, and alive.
  EXPECT_FALSE(g->exited(8100).has_value());
  EXPECT_TRUE(test::process_alive(*g->pid_of(8100)));
}

TEST_F(WaitForServer, ForeignListenerOnThePortCountsAsReady) {
  PoisonMutex<SidecarManager> sidecar(std::in_place, test::fixture_launch({"--mode=never"}));
  ASSERT_EQ(sidecar.lock()->spawn(std::nullopt).value(), 8100);
  // The fixture never listens, yet this socket, held by the test on 8100, is enough for the wait
  // to succeed.
  test::HeldPort foreign(8100, test::HeldPort::kListening);
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(wait_for_server(8100, sidecar).ok());
}

TEST_F(WaitForServer, PoisonedLockSkipsTheExitCheckButKeepsProbing) {
  // This fixture exits at once, which without the poison would end the wait with the startup-exit
  // error.
  PoisonMutex<SidecarManager> sidecar(std::in_place, test::fixture_launch({"--mode=exit:2"}));
  ASSERT_EQ(sidecar.lock()->spawn(std::nullopt).value(), 8100);
  try {
    auto g = sidecar.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The guard is released during unwinding from the throw, which poisons the mutex.
  ASSERT_TRUE(sidecar.poisoned());
  // The server has exited, yet only the time-out can end the wait.
  const Status s = wait_for_server(8100, sidecar, 1s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Server on port 8100 did not become ready within 1s");
}

}  // namespace
}  // namespace tw
