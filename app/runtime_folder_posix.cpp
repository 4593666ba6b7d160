/*
 * Computes the per-account runtime folder path and opens the folder only once it proves private.
 * The folder is created if missing, checked by name with lstat, opened without following links,
 * then rechecked through the descriptor. Later openat calls therefore act on the folder that
 * passed the checks.
 */
#include "app/runtime_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/process.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

// Permission and special bits as four octal digits; a directory mode of 040700 prints as "0700".
std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

fs::path runtime_folder_path(const std::optional<std::string>& xdg_runtime_dir, uid_t uid) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && (*xdg_runtime_dir)[0] == '/')
    return fs::path(*xdg_runtime_dir) / "tarnwick";
  // Example: uid 1000 with no usable XDG value gives /tmp/tarnwick-1000.
  return fs::path("/tmp") / ("tarnwick-" + std::to_string(uid));
}

fs::path runtime_folder_path() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  return runtime_folder_path(xdg ? std::optional<std::string>(xdg) : std::nullopt, ::geteuid());
}

Result<RuntimeFolder> open_runtime_folder(const fs::path& path) {
  const std::string prefix = "Cannot use Tarnwick's runtime folder " + path.string() + ": ";
  // EEXIST is not an error: an existing folder goes through the same checks as a freshly made one.
  if (::mkdir(path.c_str(), 0700) == 0) {
    // The umask may have taken bits from 0700, and the owner needs them all.
    if (::chmod(path.c_str(), 0700) != 0) return err(prefix + os_error_text(errno));
  } else if (errno != EEXIST) {
    return err(prefix + os_error_text(errno));
  }

  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return err(prefix + os_error_text(errno));
  if (S_ISLNK(before.st_mode)) return err(prefix + "it is a symbolic link, not a folder");
  if (!S_ISDIR(before.st_mode)) return err(prefix + "it is not a folder");
  if (before.st_uid != ::geteuid())
    return err(prefix + "it belongs to another account (uid " + std::to_string(before.st_uid) + ")");
  // Any group or other bit fails, so mode 0750 is refused while 0700 passes.
  if ((before.st_mode & 077) != 0)
    return err(prefix + "it is open to other accounts (mode " + mode_text(before.st_mode) +
               "); only its owner may have access (mode 0700)");

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(prefix + os_error_text(errno));
  UniqueFd dir(fd);

  // The checks above were made by name; the descriptor must name the same
  // folder, or it was swapped in between.
  struct stat opened {};
  if (::fstat(dir.get(), &opened) != 0) return err(prefix + os_error_text(errno));
  // Device and inode must match the lstat result; a folder renamed away and replaced between the
  // two steps gives a different pair.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return err(prefix + "it was replaced while it was being checked");
  return RuntimeFolder{path, std::move(dir)};
}

}  // namespace tw
