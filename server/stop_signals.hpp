// Turns the system's stop requests (SIGTERM, SIGINT) into a callback on a
// thread of its own, so the server can shut down through ordinary code rather
// than inside a signal handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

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

// Lets the signal thread wait a short while for serving to end on its own
// before it gives up on it: mark() on the serving thread once serve()
// returned, wait_for() on the signal thread.
class ServingFinished {
 public:
  void mark() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace tw::server
