/*
 * Implements StopSignals on POSIX: start blocks SIGTERM and SIGINT in the caller, and a dedicated
 * thread takes the first one with sigwait and runs the callback. The destructor wakes that thread
 * with its own SIGTERM when no signal has come.
 */
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "server/stop_signals.hpp"

namespace tw::server {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

class PosixStopSignals final : public StopSignals {
 public:
  explicit PosixStopSignals(Callback cb) : callback_(std::move(cb)) {
    // The thread starts in the body, after callback_ and both flags are initialised, so wait()
    // never reads an unbuilt member.
    thread_ = std::thread([this] { wait(); });
  }

  ~PosixStopSignals() override {
    closing_.store(true);
    // A thread-directed signal wakes sigwait; with closing_ set it is not
    // taken as a stop request.
    if (!fired_.load()) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  void wait() {
    const sigset_t set = stop_set();
    int sig = 0;
    for (;;) {
      const int rc = sigwait(&set, &sig);
      if (rc == 0) break;
      // EINTR is retried; any other error ends the thread quietly without calling the callback.
      if (rc != EINTR) return;
    }
    if (closing_.load()) return;
    fired_.store(true);
    callback_(sig);
  }

  Callback callback_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace

tw::Result<std::unique_ptr<StopSignals>> StopSignals::start(Callback on_signal) {
  const sigset_t set = stop_set();
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return tw::err(std::string("cannot block stop signals: ") + std::strerror(rc));
  return std::unique_ptr<StopSignals>(std::make_unique<PosixStopSignals>(std::move(on_signal)));
}

}  // namespace tw::server
