/*
 * Creates a unique folder with mkdtemp under the system temporary folder, using /tmp when that
 * cannot be found. The destructor and move assignment remove the whole tree. A moved-from TempDir
 * has an empty path and removes nothing.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tw::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& stem) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  // mkdtemp rewrites the six X in place, so `pattern` becomes the created path, such as "tw-test-"
  // followed by six random characters.
  std::string pattern = ((ec ? fs::path("/tmp") : base) / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Only real folders gain owner permissions; symlinked targets, which may lie outside the tree,
    // are left unchanged.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // Errors are ignored, since removal runs from a destructor and must not throw.
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tw::test_support
