// Getting work onto the thread that runs the event loop. The toolkit and the
// web engine may only be touched there.
#pragma once

#include <functional>

namespace tw::shell {

// Records the calling thread as the main thread. Called once by build().
void mark_main_thread();
bool on_main_thread();

// Queues `task` to run on the main thread during a later loop iteration,
// never inline, in the order of posting. Any thread. Tasks posted after the
// loop has ended never run (and are destroyed on no particular thread).
void post_to_main(std::function<void()> task);

// Runs `task` on the main thread and waits for it. Runs it inline when called
// on the main thread, so that a mistaken caller does not deadlock.
void run_on_main_sync(std::function<void()> task);

}  // namespace tw::shell
