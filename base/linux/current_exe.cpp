#include <unistd.h>

#include <string>

#include "base/current_exe.hpp"

namespace tw {

std::optional<std::filesystem::path> current_exe() {
  // readlink does not say whether it truncated, so grow until it fits.
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tw
