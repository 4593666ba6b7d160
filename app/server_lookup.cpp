/*
 * Builds an ordered list of candidate paths from whatever the context knows and returns the first
 * one that stat can describe. A context with every member absent finds nothing and gives the
 * not-found error.
 */
#include "app/server_lookup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "base/current_exe.hpp"

namespace tw {
namespace {

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<ServerLaunch> resolve_server(const LookupContext& context) {
  const std::filesystem::path name = kServerName;
  std::vector<std::filesystem::path> candidates;
  if (context.exe) {
    const auto& exe = *context.exe;
    // The first two candidates sit in the executable's folder; for /opt/tw/tarnwick they are
    // /opt/tw/tarnwick-server and /opt/tw/binaries/tarnwick-server.
    const std::filesystem::path dir = exe.has_relative_path() ? exe.parent_path() : std::filesystem::path();
    candidates.push_back(dir / name);
    candidates.push_back(dir / "binaries" / name);
  }
  if (context.cwd) {
    candidates.push_back(*context.cwd / "binaries" / name);
    candidates.push_back(*context.cwd / "dist" / name);
  }
  if (context.getenv) {
    std::optional<std::string> home = context.getenv("HOME");
    // HOME wins when set; USERPROFILE is read only when HOME is unset.
    if (!home) home = context.getenv("USERPROFILE");
    if (home) candidates.push_back(std::filesystem::path(*home) / ".tarnwick" / name);
  }
  for (auto& c : candidates) {
    if (metadata_readable(c)) return ServerLaunch{std::move(c), {}};
  }
  return err(std::string("Could not find the ") + kServerName +
             " sidecar. Looked next to the executable, in binaries/ and dist/ relative to the "
             "working directory, and in ~/.tarnwick/.");
}

Result<ServerLaunch> resolve_server() {
  LookupContext context;
  if (auto exe = current_exe()) context.exe = std::move(*exe);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // A working directory that cannot be read leaves cwd unset, which drops its two candidates
  // instead of failing the lookup.
  if (!ec) context.cwd = std::move(cwd);
  context.getenv = [](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return resolve_server(context);
}

}  // namespace tw
