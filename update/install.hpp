// Installing a downloaded (and already verified) release archive over the
// installed bundle: unpack into a fresh temporary folder, move the current
// bundle aside into another, move the new one into place, `touch` it, and
// remove the temporary folders. Whatever fails, a bundle stays at the
// bundle's path: the old one, or the new one once it is complete.
//
// Blocking; call from a worker thread, one install at a time per bundle.
#pragma once

#include <string>

#include "elevation.hpp"
#include "file_ops.hpp"
#include "result.hpp"

namespace tw::update {

struct InstallOptions {
  std::string temp_root;         // where the temporary folders go; empty: system_temp_dir()
  FileOps* files = nullptr;      // not owned; null: system_file_ops()
  Elevator* elevator = nullptr;  // not owned; null: permission refusals fail as they are
};

// Error texts: the unpacking error; "Failed to move the new app into place"
// when the elevated move fails or is refused; otherwise what failed, naming
// where the old bundle is if it could not be put back.
Status install_archive(const std::string& archive_path, const std::string& bundle_path, const InstallOptions& opts);

}  // namespace tw::update
