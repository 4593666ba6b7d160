/*
 * Opens or creates the lock file relative to the checked runtime folder's descriptor and refuses
 * anything but a regular file. It then takes a non-blocking exclusive flock on it, and the
 * returned object keeps that descriptor.
 */
#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/process.hpp"

namespace tw {

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const RuntimeFolder& folder) {
  const std::string prefix = "Cannot lock " + (folder.path / kInstanceLockName).string() + ": ";
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place; the fstat check
    // below then refuses it.
    fd = ::openat(folder.dir.get(), kInstanceLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(prefix + os_error_text(errno));
  UniqueFd owned(fd);

  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return err(prefix + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(prefix + "it is not a plain file");

  int rc;
  do {
    rc = ::flock(owned.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Contention is not a failure: the empty optional tells the caller that another instance holds
    // the lock.
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return err(prefix + os_error_text(errno));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(owned)));
}

}  // namespace tw
