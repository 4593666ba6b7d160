// One instance per account: an exclusive flock on "instance.lock" in the
// runtime folder. The kernel drops the lock however the holder ends, so a
// crashed run leaves none behind and the next start proceeds as usual.
//
// Ownership: the InstanceLock owns the locked descriptor (close-on-exec, so
// no child ever holds it); the lock lasts as long as the object, which the
// program keeps for its whole life. Move-only. Threads: any.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "app/runtime_folder.hpp"
#include "base/unique_fd.hpp"

namespace tw {

inline constexpr const char* kInstanceLockName = "instance.lock";

class InstanceLock {
 public:
  // Takes the lock without waiting. None: another live process holds it.
  // Error: the lock file cannot be opened or locked (a link or something
  // other than a plain file in its place is refused), for the user.
  static Result<std::optional<InstanceLock>> try_acquire(const RuntimeFolder& folder);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tw
