#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/child_streams.hpp"

namespace tw {

int keep_only_standard_streams(posix_spawn_file_actions_t& actions, short& /*flags*/) {
  // Runs in the child after the earlier actions, so pipes dup2'd onto 1 and 2
  // survive and their originals above 2 go.
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

int close_inherited_descriptors_on_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  // Kernels before 5.11 lack the flag: walk the descriptors we hold instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return errno;
  const int own = ::dirfd(dir);
  int failure = 0;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) failure = errno;
  }
  ::closedir(dir);
  return failure;
}

}  // namespace tw
