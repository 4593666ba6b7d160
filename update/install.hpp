// Installing a downloaded (and already verified) release archive over the
// installed bundle: unpack into a fresh folder beside the bundle, give it the
// old bundle's mode (and owner, when running as root), move the current bundle
// aside into another fresh folder beside it, move the new one into place,
// `touch` it, and remove both folders. Keeping them beside the bundle makes
// every move a rename on the bundle's own file system, wherever the system's
// temporary folder is. Where the bundle's parent folder cannot be written,
// the new bundle is unpacked into the temporary folder and the move goes
// through the elevator, which copies it across.
//
// Whatever fails, a complete bundle stays at the bundle's path: the old one,
// or the new one once it is complete; and the folders are removed. A leftover
// of an install cut off midway (power loss, SIGKILL) is known by its name at
// the next install: an unpack or staging folder is removed, and a holding
// folder is removed when the bundle's path holds a complete bundle, else its
// bundle is moved back first. A complete bundle is a folder, not a link,
// holding every one of `required_files` as a regular file.
//
// Blocking; call from a worker thread, one install at a time per bundle.
// Another install's folders that are still in use are left alone.
#pragma once

#include <string>
#include <vector>

#include "update/elevation.hpp"
#include "base/file_ops.hpp"
#include "base/result.hpp"

namespace tw::update {

struct InstallOptions {
  std::string temp_root;         // used when the bundle's parent cannot be written; empty: system_temp_dir()
  FileOps* files = nullptr;      // not owned; null: system_file_ops()
  Elevator* elevator = nullptr;  // not owned; null: permission refusals fail as they are
  // Paths below the bundle of the files a complete bundle holds, such as the
  // program's executable. Empty: any folder counts as complete.
  std::vector<std::string> required_files;
};

// `bundle_path` is absolute. Error texts: the unpacking error; "Failed to
// move the new app into place" when the elevated install fails or is
// refused; otherwise what failed, naming where the old bundle is if it could
// not be put back.
Status install_archive(const std::string& archive_path, const std::string& bundle_path, const InstallOptions& opts);

}  // namespace tw::update
