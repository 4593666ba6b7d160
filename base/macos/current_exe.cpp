/*
 * Finds the running executable's path by asking dyld twice: first with no buffer to learn the
 * needed size, then to fill a buffer, cut at its first NUL.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>

#include "base/current_exe.hpp"

namespace tw {

Result<std::filesystem::path> current_exe() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return err("could not find the running executable: the system did not say");
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  return std::filesystem::path(buf);
}

}  // namespace tw
