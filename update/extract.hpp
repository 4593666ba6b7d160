// Unpacking a release archive (a gzip-compressed tar holding one top-level
// folder, the bundle) into a folder, with a safe path policy: the first
// component of every entry is dropped, and an entry is refused when the rest
// is absolute, contains "..", passes through a symbolic link, or is a hard
// link to something not unpacked before, or a device, FIFO or socket.
// Nothing is ever written outside the destination.
//
// Blocking; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/tree_listing.hpp"

namespace tw::update {

// The path components that remain of an archive entry name after the first
// is dropped; "." components are ignored. Error: the entry is refused.
Result<std::vector<std::string>> entry_components(const std::string& name);

// `dest` must be an existing folder. Folders that the archive implies but does
// not hold get mode 0755. With `listing`, every entry left in `dest` is listed
// there as the archive gave it (its previous contents are dropped). On error,
// what was unpacked so far stays in `dest`; the caller owns and removes it,
// and the listing is incomplete.
Status extract_archive(const std::string& archive_path, const std::string& dest, TreeListing* listing = nullptr);

}  // namespace tw::update
