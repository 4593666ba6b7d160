/*
 * Finds the running executable's path on Linux by reading the /proc/self/exe link, doubling the
 * buffer until the text fits, since readlink truncates without saying so.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "update/bundle.hpp"

namespace tw::update {

Result<std::string> current_executable_path() {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(std::string("could not find the running executable: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tw::update
