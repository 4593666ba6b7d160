// The running instance's side of the hand-over: a local socket beside the
// instance lock, served by a thread of its own from the moment the lock is
// held. A later start asks it to bring the main window to the front; the
// answer waits until the window exists, and says why not if it never will.
//
// Threads: the server's own thread accepts, reads and answers; it never
// touches the window shell and never waits on a client (every socket is
// non-blocking, a client that says nothing is dropped after a while, and
// there is a cap on clients). The methods below may be called from any
// thread; they only record a change and wake the server's thread.
// Ownership: start() gives the owner the server; destroying it stops and
// joins the thread. Callbacks handed out by the server stay safe to call
// after it is gone (they then do nothing).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "app/runtime_folder.hpp"

namespace tw {

struct HandoverLimits {
  // A client must have sent its whole request within this time.
  std::chrono::milliseconds request_wait{5000};
  // Connections beyond this many at once are closed unanswered.
  std::size_t max_clients = 32;
  // How long start_failed() waits for the waiting clients to be told.
  std::chrono::milliseconds failure_flush{1000};
};

class HandoverServer {
 public:
  // Reports the outcome of one presentation; call it once, from any thread.
  using Done = std::function<void(Status)>;
  // Brings the window to the front with the given activation token (may be
  // empty). Called on the server's thread: it must pass the work on (to the
  // main thread) and return at once, calling `done` later.
  using Present = std::function<void(const std::string& token, Done done)>;

  // Replaces a socket left behind by an earlier holder of the lock (the
  // caller must hold it) and starts serving. Requests are held until
  // window_ready() or answered with a failure after start_failed() or
  // closing(). Error: the socket cannot be set up, for the user.
  static Result<std::unique_ptr<HandoverServer>> start(const RuntimeFolder& folder, HandoverLimits limits = {});

  ~HandoverServer();
  HandoverServer(const HandoverServer&) = delete;
  HandoverServer& operator=(const HandoverServer&) = delete;

  // The window exists: held and later requests are passed to `present`.
  void window_ready(Present present);
  // Start-up failed with `message`: every request gets "its start-up
  // failed: {message}". Waits (at most limits.failure_flush) until the
  // requests already received have been answered, since the process is
  // about to end.
  void start_failed(const std::string& message);
  // The application is ending: requests not yet passed on are answered with
  // "it is quitting".
  void closing();

  struct Shared;
  class Key {
    friend class HandoverServer;
    Key() = default;
  };
  // For start() only: a Key cannot be made elsewhere.
  HandoverServer(Key, std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tw
