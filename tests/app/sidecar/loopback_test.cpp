// The free-port test on both loopback addresses, on ports outside the
// application's range (so these run beside anything).
#include "base/loopback.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/app/sidecar/support.hpp"
#include "tests/support/net.hpp"

namespace tw {
namespace {

using test::HeldPort;

TEST(LoopbackCanListen, APortHeldOnEitherAddressIsBusy) {
  struct Case {
    const char* name;
    std::optional<Loopback> held_on;
    HeldPort::Kind kind;
    ListenTry::Outcome ipv4, ipv6;
    bool free;
  } cases[] = {
      {"nothing there", std::nullopt, HeldPort::kListening, ListenTry::kListened, ListenTry::kListened, true},
      {"listener on 127.0.0.1", Loopback::kIpv4, HeldPort::kListening, ListenTry::kInUse, ListenTry::kListened, false},
      // What "localhost" reaches first in a browser that prefers IPv6.
      {"listener on ::1 only", Loopback::kIpv6, HeldPort::kListening, ListenTry::kListened, ListenTry::kInUse, false},
      {"bound without listening on ::1", Loopback::kIpv6, HeldPort::kBoundOnly, ListenTry::kListened,
       ListenTry::kInUse, false},
  };
  for (const auto& c : cases) {
    const Port port = test_support::free_port();
    ASSERT_NE(port, 0);
    std::optional<HeldPort> held;
    if (c.held_on) {
      held.emplace(port, c.kind, *c.held_on);
      ASSERT_TRUE(held->ok()) << c.name;
    }
    const ListenTry v4 = try_listen(Loopback::kIpv4, port), v6 = try_listen(Loopback::kIpv6, port);
    EXPECT_EQ(v4.outcome, c.ipv4) << c.name << ": errno " << v4.error;
    EXPECT_EQ(v6.outcome, c.ipv6) << c.name << ": errno " << v6.error;
    EXPECT_EQ(loopback_can_listen(port), c.free) << c.name;
  }
}

}  // namespace
}  // namespace tw
