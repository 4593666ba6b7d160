// Waiting for a freshly started server to accept connections.
//
// Threads: call with `sidecar` unlocked; the lock is taken only for the exit
// check of each poll, never while probing or sleeping. Blocks the calling
// thread for up to about `deadline` plus one probe and one poll interval.
// Failure: "Server on port N did not become ready within Ss", or the
// early-exit message naming the exit status and the server executable.
// Neither error stops or unregisters the server.
#pragma once

#include <chrono>

#include "base/poison_mutex.hpp"
#include "base/result.hpp"
#include "app/sidecar.hpp"

namespace tw {

// The deadline is a parameter only so tests need not wait a minute; the
// application always uses the default.
Status wait_for_server(Port port, PoisonMutex<SidecarManager>& sidecar,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace tw
