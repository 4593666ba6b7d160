// Finding the server executable: the launch recipe and where it is looked
// for. Pure apart from the system's answers, which a LookupContext carries.
// Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tw {

inline constexpr const char* kServerName = "tarnwick-server";

// Launch recipe of the server executable.
struct ServerLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;  // fixed leading arguments; empty as looked up
};

// What the lookup may read from the system; each member is none when the
// system cannot tell (or the variable is unset).
struct LookupContext {
  std::optional<std::filesystem::path> exe;
  std::optional<std::filesystem::path> cwd;
  std::function<std::optional<std::string>(const char* name)> getenv;  // raw bytes
};

// Tries, in order: beside the executable, <exe dir>/binaries, <cwd>/binaries,
// <cwd>/dist, <home>/.tarnwick; the first path whose metadata can be read
// (symbolic links followed) wins, whatever kind of file it is.
Result<ServerLaunch> resolve_server(const LookupContext& context);
// The same with this process's executable path, working directory and
// environment.
Result<ServerLaunch> resolve_server();

}  // namespace tw
