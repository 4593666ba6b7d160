#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/child_end.hpp"
#include "base/unique_fd.hpp"

namespace tw {

int wait_for_child_end(pid_t pid, std::chrono::milliseconds limit) {
  // A kqueue process filter fires on the child's exit without reaping it.
  UniqueFd kq(::kqueue());
  if (!kq.valid()) {
    const int e = errno;
    std::this_thread::sleep_for(limit);
    return e;
  }
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    timespec ts{};
    if (left.count() > 0) {
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    }
    struct kevent out;
    const int r = ::kevent(kq.get(), &change, 1, &out, 1, &ts);
    // ESRCH: the child has already ended (a zombie cannot be watched).
    if (r >= 0 || errno == ESRCH) return 0;
    if (errno != EINTR) {
      const int e = errno;
      if (left.count() > 0) std::this_thread::sleep_for(left);
      return e;
    }
  }
}

}  // namespace tw
