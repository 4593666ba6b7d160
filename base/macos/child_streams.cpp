#include "base/child_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tw {

int keep_only_standard_streams(posix_spawn_file_actions_t& actions, short& flags) {
  // With close-on-exec as the default, only descriptors named by a file
  // action survive; the standard ones must be named. Naming one that is not
  // open would fail the start, and a closed stream stays closed either way.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) continue;
    if (int e = posix_spawn_file_actions_addinherit_np(&actions, fd)) return e;
  }
  return 0;
}

int close_inherited_descriptors_on_exec() {
  int failure = 0;
  const int limit = ::getdtablesize();
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // not open
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) failure = errno;
  }
  return failure;
}

}  // namespace tw
