/*
 * Gives the POSIX FileOps behind system_file_ops(): each method returns 0 or an errno-style code,
 * except exists, which tests with lstat, and touch, which runs the touch tool and ignores the
 * result.
 */
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/file_ops.hpp"
#include "base/tool.hpp"

namespace tw {
namespace {

class PosixFileOps final : public FileOps {
 public:
  int rename(const std::string& from, const std::string& to) override {
    while (::rename(from.c_str(), to.c_str()) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  int remove_all(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec ? ec.value() : 0;
  }
  bool exists(const std::string& path) override {
    struct stat st {};
    // lstat, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
  }
  void touch(const std::string& path) override { (void)run_tool({"touch", path}); }
};

}  // namespace

FileOps& system_file_ops() {
  static PosixFileOps instance;
  return instance;
}

}  // namespace tw
