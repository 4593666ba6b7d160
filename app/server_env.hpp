// The environment the servers get: this process's, reduced to an allow-list.
// Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace tw {

// The allow-listed variables that `lookup` gives a value for, in allow-list
// order: HOME, USER, LANG, TERM, SHELL, TMPDIR, LC_ALL, PATH.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::vector<std::pair<std::string, std::string>> collect_env(const EnvLookup& lookup);
// Replaces the command's environment with collect_env over this process's
// variables, taking only those whose value is valid UTF-8.
void clean_env(Command& command);

}  // namespace tw
