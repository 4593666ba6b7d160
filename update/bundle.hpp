// Where the installed bundle is: the folder of the running executable, or the
// ".app" folder when the executable sits in its Contents/MacOS.
#pragma once

#include <string>

#include "base/result.hpp"

namespace tw::update {

// Pure. "/A/Tarnwick.app/Contents/MacOS/tarnwick" gives "/A/Tarnwick.app";
// "/opt/tarnwick/tarnwick" gives "/opt/tarnwick".
std::string bundle_from_executable(const std::string& executable_path);

}  // namespace tw::update
