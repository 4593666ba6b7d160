// Waiting for a started child to end, with a time limit, without collecting
// it. Stopping a server asks it to terminate and then checks on it at a fixed
// cadence; sleeping through each interval would keep the caller waiting long
// after the child has gone. The way to be woken by a child's end differs per
// system, so each has its own source file.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tw {

// Blocks until the child `pid` of this process has ended or `limit` has
// passed, whichever comes first, and collects nothing: the caller's waitpid
// still gets the status. Gives 0 (ended or time is up; the caller asks
// waitpid which), or an errno value when the system cannot watch the child,
// after sleeping out `limit` so a caller's loop keeps its cadence. `pid` must
// be a child not yet collected: only then is the number still its own. Any
// thread.
int wait_for_child_end(pid_t pid, std::chrono::milliseconds limit);

}  // namespace tw
