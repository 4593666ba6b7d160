// Session server supervision: the registry of started server processes keyed
// by port, starting servers on free loopback ports (the port scan), reaping
// leftovers of earlier runs (orphans.cpp) and stopping servers. Finding the
// executable is app/server_lookup.hpp's; the environment the servers get is
// app/server_env.hpp's; waiting for readiness is app/wait_for_server.hpp's.
//
// Threads: SidecarManager is not synchronised. In the application it lives in
// PoisonMutex<SidecarManager> and every call except health_check is made with
// that lock held. kill_orphans is meant for start-up, before sharing.
// Failure: operations that can fail give a Result whose message is meant for
// the user unchanged; stopping and reaping never fail. Nothing throws.
// Diagnostics are single lines on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/exit_status.hpp"
#include "base/loopback.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "app/server_env.hpp"
#include "app/server_lookup.hpp"

namespace tw {

using Port = std::uint16_t;

inline constexpr Port kFirstPort = 8100;
inline constexpr Port kLastPort = 8199;

class SidecarManager {
 public:
  // Empty registry, next port 8100.
  explicit SidecarManager(ServerLaunch launch);
  // Stops every registered server first (kill_all).
  ~SidecarManager();

  // Movable so the entry can build and reap with it before moving it into the
  // shared state; a moved-from manager holds no servers.
  SidecarManager(SidecarManager&& other) noexcept;
  // Stops this manager's own servers before taking over the other's.
  SidecarManager& operator=(SidecarManager&& other) noexcept;
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  const ServerLaunch& launch() const { return launch_; }
  Port next_port() const { return next_port_; }
  // Registered ports in the map's iteration order, unsorted.
  std::vector<Port> ports() const;
  // The registered child's pid, for tests and diagnostics; none if unknown.
  std::optional<pid_t> pid_of(Port port) const;

  // Scans 8100..8199 upward from next_port (wrapping once) for a port that
  // accepts no connection, can be bound and is not held by a registered
  // server that still runs; starts the server there with "--port N" (and
  // "-c CHARACTER" when given) and registers it. Writes a skip line per busy
  // port. Errors: "No free port in 8100-8200; close some sessions and retry",
  // "Failed to spawn tarnwick-server: <os error>". Returns once started;
  // readiness is wait_for_server's job.
  Result<Port> spawn(const std::optional<std::string>& character);

  // True when 127.0.0.1:port accepts a TCP connection within 1 s.
  static bool health_check(Port port);

  // Sends SIGTERM (through the system `kill`) to every process on a busy port
  // of 8100..8199 that runs under our own user id and whose command runs an
  // executable of the same file name; leaves others alone with a message.
  // Pauses 500 ms when it reaped any.
  void kill_orphans() const;

  // The exit status of the port's server if it has ended, else none.
  std::optional<ExitStatus> exited(Port port);

  // Unregisters the port's server and stops it: SIGTERM through the system
  // `kill`, up to 2 s of grace polled every 100 ms, then SIGKILL to its
  // process group and a blocking wait. Quiet; an unknown port does nothing.
  void kill(Port port);
  // kill for every registered port, one after the other.
  void kill_all();

 private:
  ServerLaunch launch_;
  std::unordered_map<Port, ChildProcess> children_;
  Port next_port_ = kFirstPort;
};

}  // namespace tw
