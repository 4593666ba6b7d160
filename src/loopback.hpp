// Probes of TCP ports on 127.0.0.1, used to judge whether a port is in use.
// Safe from any thread; never fail: every error reads as "no".
#pragma once

#include <chrono>
#include <cstdint>

namespace tw {

using Port = std::uint16_t;

// True when a TCP connection to 127.0.0.1:port is accepted within `timeout`.
// The connection is closed at once without sending anything.
bool loopback_accepts(Port port, std::chrono::milliseconds timeout);

// True when a TCP socket with SO_REUSEADDR can be bound to 127.0.0.1:port and
// put to listening; it is closed again at once. With address reuse on, a port
// whose old connections only linger after close counts as free.
bool loopback_can_listen(Port port);

}  // namespace tw
