// Running a system tool to completion: started directly with an argument
// list (never through a shell) and found through this process's PATH. Two
// ways, for the two kinds of tool the program runs:
//  - tool_output, for tools whose answer we read (lsof, ps, kill): standard
//    input from /dev/null, standard output and error captured, no other
//    descriptor; what went wrong is of no interest to the caller;
//  - run_tool, for tools that may talk to the user (pkexec asks on a
//    terminal) or whose outcome matters (touch, sh): they share this
//    process's standard streams, and the exit status comes back.
// Both block until the tool has ended; any thread. Nothing throws.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tw {

// The tool's standard output, or none when it could not be started (a NUL
// byte in the name or an argument included). The exit status is not looked at.
std::optional<std::string> tool_output(const std::string& name, const std::vector<std::string>& args);

// The exit status (128 + signal when killed by one, as a shell reports it).
// Error: the tool could not be started or waited for.
Result<int> run_tool(const std::vector<std::string>& argv);

}  // namespace tw
