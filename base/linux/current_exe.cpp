#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/current_exe.hpp"

namespace tw {

Result<std::filesystem::path> current_exe() {
  // readlink does not say whether it truncated, so grow until it fits.
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(std::string("could not find the running executable: ") + std::strerror(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    if (buf.size() >= (1u << 20)) return err("could not find the running executable: its path is too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tw
