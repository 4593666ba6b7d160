// The path of the running program's own executable, as the system reports it
// (symbolic links resolved on Linux; inside Contents/MacOS of the bundle on
// macOS). Error: "could not find the running executable: {reason}". Safe
// from any thread.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tw {

Result<std::filesystem::path> current_exe();

}  // namespace tw
