// Names of an install's own folders: beside the bundle, in its parent folder,
// so that every move stays a rename on one file system (or, where that folder
// cannot be written, in the temporary folder). A name is hidden and made of
// the bundle's name, what the folder is for and six random letters or digits
// (mkdtemp's and mktemp's XXXXXX), so that it cannot clash with anything a
// user keeps there and a leftover of an install cut off midway is known by its
// name at the next install. Pure; any thread.
#pragma once

#include <string>

namespace tw::update {

enum class InstallFolder {
  None,      // not one of ours
  Unpacked,  // the new bundle as unpacked; never the only copy of anything
  Held,      // holds the old bundle, under the bundle's name, during the swap
  Staged,    // the privileged step's root-owned copy of the new bundle
};

// ".{bundle name}.update-new-" for Unpacked, "...-old-" for Held and
// "...-stage-" for Staged, the bundle's name cut to at most 200 bytes at a
// character boundary so the whole name fits any file system. Empty for None.
std::string install_folder_prefix(const std::string& bundle_name, InstallFolder kind);

// Which of ours `entry_name` is: the prefix of a kind followed by exactly six
// ASCII letters or digits; otherwise None.
InstallFolder install_folder_kind(const std::string& entry_name, const std::string& bundle_name);

}  // namespace tw::update
