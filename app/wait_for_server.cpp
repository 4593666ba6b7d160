/*
 * Polls the server's port every 200 ms until it answers, the deadline passes, or the sidecar
 * registry reports that the process on that port has exited. The deadline is checked before each
 * probe, so a zero deadline fails without probing at all.
 */
#include "app/wait_for_server.hpp"

#include <thread>

#include "base/utf8_text.hpp"

namespace tw {

Status wait_for_server(Port port, PoisonMutex<SidecarManager>& sidecar, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(200);
  const auto until = Clock::now() + deadline;
  for (;;) {
    if (Clock::now() >= until) {
      // Whole seconds, truncated: a 1500 ms deadline is reported as 1s.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
      return err("Server on port " + std::to_string(port) + " did not become ready within " +
                 std::to_string(secs) + "s");
    }
    // A successful probe returns before the exit check of the same round is looked at.
    if (SidecarManager::health_check(port)) return {};
    {
      auto guard = sidecar.lock();
      // A poisoned registry may be inconsistent; the port probe alone still
      // answers the question, so only the exit check is skipped.
      if (!guard.poisoned()) {
        if (auto status = guard->exited(port)) {
          return err(std::string(kServerName) + " on port " + std::to_string(port) + " exited during startup (" +
                     status->to_string() +
                     "). This usually means the sidecar rejected an argument or failed to import; run " +
                     utf8_lossy(guard->launch().program.native()) +
                     " directly to see the error (INSTALL.md shows how).");
        }
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace tw
