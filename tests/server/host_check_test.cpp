#include "server/host_check.hpp"

#include <gtest/gtest.h>

namespace tw::server {
namespace {

TEST(HostAllowed, OnlyLoopbackNamesOfOurOwnPort) {
  struct Case {
    const char* host;
    std::uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8150", 8150, true},
      {"localhost:8150", 8150, true},
      {"LocalHost:8150", 8150, true},
      {"LOCALHOST:8150", 8150, true},
      {"127.0.0.1:8151", 8150, false},
      {"localhost:8151", 8150, false},
      {"127.0.0.1", 8150, false},
      {"localhost", 8150, false},
      {"localhost:", 8150, false},
      {"localhost:08150", 8150, false},
      {"localhost:8150 ", 8150, false},
      {" localhost:8150", 8150, false},
      {"localhost.:8150", 8150, false},
      {"evil.example:8150", 8150, false},
      {"localhost.evil.example:8150", 8150, false},
      {"127.0.0.1.evil.example:8150", 8150, false},
      {"127.0.0.2:8150", 8150, false},
      {"0.0.0.0:8150", 8150, false},
      {"[::1]:8150", 8150, false},
      {"user@localhost:8150", 8150, false},
      {"", 8150, false},
      // A client leaves out the default port of http.
      {"localhost", 80, true},
      {"127.0.0.1", 80, true},
      {"localhost:80", 80, true},
      {"evil.example", 80, false},
  };
  for (const auto& c : cases) {
    // The message names the host and port, so a failing row can be found in the table.
    EXPECT_EQ(host_allowed(c.host, c.port), c.allowed) << '"' << c.host << "\" on " << c.port;
  }
}

}  // namespace
}  // namespace tw::server
