// Loopback sockets for tests. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tw::test_support {

// A port that was free on 127.0.0.1 a moment ago (bound to port 0, then
// closed), never one of the application's range 8100-8199; 0 when none
// could be had.
std::uint16_t free_port();

// True if a TCP connection to `address` (IPv4 or IPv6 literal) at `port` succeeds.
bool can_connect(const std::string& address, std::uint16_t port);

}  // namespace tw::test_support
