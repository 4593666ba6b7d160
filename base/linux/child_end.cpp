#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/child_end.hpp"
#include "base/unique_fd.hpp"

namespace tw {

int wait_for_child_end(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends; it does not reap, so the
  // caller's waitpid still finds the status.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) {
    // ESRCH: nothing of that number is left to wait for.
    if (errno == ESRCH) return 0;
    const int e = errno;
    std::this_thread::sleep_for(limit);
    return e;
  }
  pollfd p{fd.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r >= 0) return 0;
    if (errno != EINTR) {
      const int e = errno;
      if (left.count() > 0) std::this_thread::sleep_for(left);
      return e;
    }
  }
}

}  // namespace tw
