/*
 * Builds and recognises the names of an install's hidden work folders, so a given bundle name and
 * kind always give the same prefix and a scanned entry maps back to its kind.
 */
#include "update/install_names.hpp"

namespace tw::update {
namespace {

constexpr size_t kMaxTag = 200;

std::string tag(const std::string& bundle_name) {
  if (bundle_name.size() <= kMaxTag) return bundle_name;
  size_t end = kMaxTag;
  // Never cut inside a UTF-8 sequence: some file systems refuse such names.
  while (end > 0 && (static_cast<unsigned char>(bundle_name[end]) & 0xC0) == 0x80) --end;
  return bundle_name.substr(0, end);
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string install_folder_prefix(const std::string& bundle_name, InstallFolder kind) {
  const char* what = nullptr;
  switch (kind) {
    case InstallFolder::Unpacked: what = "new"; break;
    case InstallFolder::Held: what = "old"; break;
    case InstallFolder::Staged: what = "stage"; break;
    case InstallFolder::None: return "";
  }
  return "." + tag(bundle_name) + ".update-" + what + "-";
}

InstallFolder install_folder_kind(const std::string& entry_name, const std::string& bundle_name) {
  for (auto kind : {InstallFolder::Unpacked, InstallFolder::Held, InstallFolder::Staged}) {
    const std::string prefix = install_folder_prefix(bundle_name, kind);
    // The length test admits exactly six trailing characters; a seventh, or a fifth, makes the
    // entry not ours.
    if (entry_name.size() != prefix.size() + 6 || entry_name.compare(0, prefix.size(), prefix) != 0) continue;
    bool random = true;
    for (size_t i = prefix.size(); i < entry_name.size(); ++i) random = random && alnum(entry_name[i]);
    if (random) return kind;
  }
  return InstallFolder::None;
}

}  // namespace tw::update
