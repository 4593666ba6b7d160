// The program's one piece of managed state.
//
// Ownership: built by the entry after orphan reaping, then moved into the
// window shell's managed state, which keeps it for the rest of the process.
// The start-up hook, the page commands and the run-event callback reach it
// by type and never copy it. Every use of the manager goes through `sidecar`,
// and nobody holds that lock while waiting for a server to become ready.
#pragma once

#include <utility>

#include "base/poison_mutex.hpp"
#include "app/sidecar.hpp"

namespace tw {

struct AppState {
  explicit AppState(SidecarManager manager) : sidecar(std::move(manager)) {}

  PoisonMutex<SidecarManager> sidecar;
};

}  // namespace tw
