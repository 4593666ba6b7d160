// Move-only owners of a temporary folder and a temporary file: whatever they
// own is removed when they go, unless released. Creation is safe from any
// thread; each owner belongs to one thread at a time.
#pragma once

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tw {

// $TMPDIR when set and absolute, else "/tmp".
std::string system_temp_dir();

class TempDir {
 public:
  // A fresh folder "{root}/{prefix}XXXXXX" (mode 0700). Error: the OS's
  // reason, and its errno in `os_error` when given.
  static Result<TempDir> create(const std::string& root, const std::string& prefix, int* os_error = nullptr);

  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // Keeps the folder on disk; the owner forgets it.
  void release() { path_.clear(); }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  void reset();
  std::string path_;
};

class TempFile {
 public:
  // A fresh empty file "{root}/{prefix}XXXXXX{suffix}" (mode 0600), open for
  // writing. Error: the OS's reason.
  static Result<TempFile> create(const std::string& root, const std::string& prefix, const std::string& suffix);

  TempFile() = default;
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // Writes all of `data`, retrying short writes and EINTR.
  Status write(const char* data, size_t size);
  // Closes the writing descriptor; the file stays until the owner goes.
  Status finish();

 private:
  TempFile(std::string p, int fd) : path_(std::move(p)), fd_(fd) {}
  void reset();
  std::string path_;
  UniqueFd fd_;
};

}  // namespace tw
