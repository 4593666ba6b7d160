// Running a system tool to completion, started directly with an argument list
// (never through a shell) and found through PATH. The tool shares this
// process's standard streams, so pkexec can still ask on a terminal. Blocking;
// any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace tw::update {

// The exit status (128 + signal when killed by one, as a shell reports it).
// Error: the tool could not be started or waited for.
Result<int> run_tool(const std::vector<std::string>& argv);

}  // namespace tw::update
