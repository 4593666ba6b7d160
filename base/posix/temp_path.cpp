/*
 * Creates and owns temporary folders and files under a given root, named uniquely by mkdtemp and
 * mkostemps from a prefix plus "XXXXXX" template. TempDir removes its folder tree, and TempFile
 * closes and unlinks its file, when reset, assigned over or destroyed; a moved-from object holds
 * an empty path and removes nothing. TempFile::write loops until every byte is written, and finish
 * closes the descriptor to catch late write errors.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/temp_path.hpp"

namespace tw {

std::string system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // Only an absolute TMPDIR is used; trailing slashes are trimmed, so "/var/tmp//" gives
  // "/var/tmp" while "/" stays "/".
  if (t && t[0] == '/') {
    std::string s(t);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  return "/tmp";
}

Result<TempDir> TempDir::create(const std::string& root, const std::string& prefix, int* os_error) {
  std::string tmpl = root + "/" + prefix + "XXXXXX";
  // mkdtemp rewrites the six X's in place, so the template goes into a writable NUL-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    const int e = errno;
    if (os_error) *os_error = e;
    return err("could not create a temporary folder in `" + root + "`: " + std::strerror(e));
  }
  return TempDir(std::string(buf.data()));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    reset();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { reset(); }

void TempDir::reset() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // nothing to report to from here
  path_.clear();
}

Result<TempFile> TempFile::create(const std::string& root, const std::string& prefix, const std::string& suffix) {
  std::string tmpl = root + "/" + prefix + "XXXXXX" + suffix;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // The suffix length tells mkostemps where the X's end; O_CLOEXEC keeps the file from children.
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return err("could not create a temporary file in `" + root + "`: " + std::strerror(errno));
  return TempFile(std::string(buf.data()), fd);
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    reset();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { reset(); }

void TempFile::reset() {
  fd_.reset();
  // The file is unlinked even after finish, which releases only the descriptor and keeps the path.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Status TempFile::write(const char* data, size_t size) {
  if (!fd_.valid()) return err("the temporary file is not open for writing");
  while (size > 0) {
    ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("could not write to `" + path_ + "`: " + std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Status TempFile::finish() {
  if (!fd_.valid()) return {};
  const int fd = fd_.release();
  // close() may report a deferred write error (a full disk on some file
  // systems); EINTR must not be retried, the descriptor is gone either way.
  if (::close(fd) != 0 && errno != EINTR)
    return err("could not write to `" + path_ + "`: " + std::strerror(errno));
  return {};
}

}  // namespace tw
