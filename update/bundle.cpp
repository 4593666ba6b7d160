#include "update/bundle.hpp"

#include "base/path_name.hpp"

namespace tw::update {

std::string bundle_from_executable(const std::string& executable_path) {
  std::string dir = parent_folder(executable_path);
  // The bundle is the folder that holds Contents/MacOS, also for an
  // executable in a subfolder of Contents/MacOS.
  const std::string marker = "/Contents/MacOS";
  auto pos = dir.rfind(marker);
  if (pos != std::string::npos && (dir.size() == pos + marker.size() || dir[pos + marker.size()] == '/'))
    return pos == 0 ? "/" : dir.substr(0, pos);
  return dir;
}

}  // namespace tw::update
