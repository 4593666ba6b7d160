// Probes of TCP ports on the loopback addresses, used to judge whether a port
// is in use. Safe from any thread; nothing here fails: every outcome is a
// value.
#pragma once

#include <chrono>
#include <cstdint>

namespace tw {

using Port = std::uint16_t;

// The two loopback addresses a local name such as "localhost" may reach.
enum class Loopback { kIpv4, kIpv6 };  // 127.0.0.1, ::1

// True when a TCP connection to 127.0.0.1:port is accepted within `timeout`.
// The connection is closed at once without sending anything.
bool loopback_accepts(Port port, std::chrono::milliseconds timeout);

// What opening a listening socket with SO_REUSEADDR at one loopback address
// and port gave; the socket is closed again at once. With address reuse on,
// a port whose old connections only linger after close can be listened on.
struct ListenTry {
  enum Outcome {
    kListened,
    kInUse,      // EADDRINUSE: another socket holds the address and port
    kNoAddress,  // EADDRNOTAVAIL or EAFNOSUPPORT: this host lacks that loopback
    kFailed,     // anything else
  };
  Outcome outcome;
  int error;  // the errno value; 0 after kListened
};
ListenTry try_listen(Loopback address, Port port);

// True when the port is free on both loopback addresses: a listening socket
// can be opened on 127.0.0.1, and on ::1 unless the host has no IPv6
// loopback. Any other failure on either address counts as busy, so that a
// server told to use the port can take both.
bool loopback_can_listen(Port port);

}  // namespace tw
