// Turns the system's stop requests (SIGTERM, SIGINT) into a callback on a
// thread of its own, so the server can shut down through ordinary code rather
// than inside a signal handler.
#pragma once

#include <functional>
#include <memory>

#include "base/result.hpp"

namespace tw::server {

class StopSignals {
 public:
  using Callback = std::function<void(int signal_number)>;

  // Blocks SIGTERM and SIGINT in the calling thread and starts the waiting
  // thread. Call it before any other thread exists, so that every later thread
  // inherits the mask and the signals reach only the waiter. `on_signal` runs
  // once, on the waiting thread, for the first signal; later ones stay blocked.
  static tw::Result<std::unique_ptr<StopSignals>> start(Callback on_signal);

  // Ends the waiting thread without calling the callback if no signal came;
  // otherwise waits for the callback to return.
  virtual ~StopSignals() = default;

 protected:
  StopSignals() = default;
};

}  // namespace tw::server
