// The exact set of entries of an unpacked update, recorded from the archive's
// bytes while they are unpacked rather than read back from the folder, which
// the user can change: what a privileged step may put into place, and nothing
// else. Plain values; any thread.
#pragma once

#include <map>
#include <string>

namespace tw::update {

struct TreeEntry {
  enum class Kind { Folder, File, Link };
  Kind kind = Kind::File;
  unsigned mode = 0;   // permission bits as unpacked; unused for links
  std::string sha256;  // files: the contents' SHA-256, lower-case hex
  std::string target;  // links: the link's text

  bool operator==(const TreeEntry&) const = default;
};

// Keyed by the path below the bundle folder, components joined with '/';
// the bundle folder itself is not listed.
using TreeListing = std::map<std::string, TreeEntry>;

}  // namespace tw::update
