// The account's private runtime folder, where the instance lock and the
// hand-over socket live: $XDG_RUNTIME_DIR/tarnwick, else /tmp/tarnwick-{uid}.
// Everything in it is trusted only because nobody but its owner can reach it,
// so it is made 0700 and refused when it is anything else: a symbolic link,
// not a folder, someone else's, or open to other accounts.
//
// Threads: any. Failure: a Result whose message names the folder and says
// what is wrong with it, meant for the user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tw {

// The folder's path for `xdg_runtime_dir` (the variable's value, none when
// unset) and the account `uid`. A value that is empty or not absolute counts
// as unset, as the base-directory convention asks.
std::filesystem::path runtime_folder_path(const std::optional<std::string>& xdg_runtime_dir, uid_t uid);
// The same for this process: $XDG_RUNTIME_DIR and the effective uid.
std::filesystem::path runtime_folder_path();

// The folder, checked, with a descriptor that keeps naming the very folder
// that was checked. Move-only.
struct RuntimeFolder {
  std::filesystem::path path;
  UniqueFd dir;  // O_DIRECTORY, close-on-exec
};

// Creates the folder with mode 0700 when it is missing (its parent is not
// created), then checks with lstat that it is a real folder, owned by the
// effective uid and closed to group and others, and opens it without
// following a link. Nothing is changed in a folder that fails a check.
Result<RuntimeFolder> open_runtime_folder(const std::filesystem::path& path);

}  // namespace tw
