// A fresh folder for one test, under the system's temporary folder ($TMPDIR
// or /tmp), removed with everything in it when its owner is destroyed.
// Move-only; main thread only.
#pragma once

#include <filesystem>
#include <string>

namespace tw::test_support {

class TempDir {
 public:
  // Named `stem` followed by a random suffix. Throws std::runtime_error when
  // the folder cannot be made, since no test can go on without it.
  explicit TempDir(const std::string& stem = "tw-test");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  void remove();
  std::filesystem::path path_;
};

}  // namespace tw::test_support
