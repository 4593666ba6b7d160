// The file operations that swap a bundle, behind a tiny interface so that
// tests can make any single step fail. The real one is `system_file_ops()`.
// Thread-safe.
#pragma once

#include <string>

namespace tw {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // 0 on success, else the errno value (EXDEV, EACCES, ...).
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Removes a file, link or folder tree without following links; 0 or errno.
  virtual int remove_all(const std::string& path) = 0;
  // Something (even a dangling link) is at `path`.
  virtual bool exists(const std::string& path) = 0;
  // Runs the system's `touch` on `path` and waits; the outcome is ignored.
  virtual void touch(const std::string& path) = 0;
};

// The process-wide real implementation; never destroyed.
FileOps& system_file_ops();

}  // namespace tw
