// The program's one piece of managed state.
//
// Ownership: built by the entry after orphan reaping, then moved into the
// window shell's managed state, which keeps it for the rest of the process.
// The start-up hook, the page commands and the run-event callback reach it
// by type and never copy it. Every use of the manager goes through `sidecar`,
// and nobody holds that lock while waiting for a server to become ready.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "app/sidecar.hpp"
#include "base/poison_mutex.hpp"
#include "base/result.hpp"

namespace tw {

struct AppState {
  explicit AppState(SidecarManager manager) : sidecar(std::move(manager)) {}

  PoisonMutex<SidecarManager> sidecar;
};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `use` on the registry with the `sidecar` lock held, and releases the
// lock before returning. A poisoned lock runs nothing and gives the error
// kPoisonedLock, which page commands pass on and the stopping paths ignore.
// Gives what `use` gives, as a Result (a Result it returns is passed on as
// it is). Must not be used for anything that waits for a server.
template <class Use>
auto with_registry(AppState& state, Use&& use) {
  using Out = std::invoke_result_t<Use, SidecarManager&>;
  using Wrapped = std::conditional_t<detail::IsResult<Out>::value, Out, Result<Out>>;
  auto guard = state.sidecar.lock();
  if (guard.poisoned()) return Wrapped(err(std::string(kPoisonedLock)));
  if constexpr (std::is_void_v<Out>) {
    use(*guard);
    return Wrapped();
  } else {
    return Wrapped(use(*guard));
  }
}

}  // namespace tw
