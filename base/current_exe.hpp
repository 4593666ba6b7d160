// The path of the running program's own executable, as the system reports it.
// None when the system cannot tell. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace tw {

std::optional<std::filesystem::path> current_exe();

}  // namespace tw
