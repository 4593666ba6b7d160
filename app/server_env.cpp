/*
 * Builds the servers' environment by asking a lookup for each allow-listed name, so tests can feed
 * values in and clean_env can feed this process's own.
 */
#include "app/server_env.hpp"

#include <cstdlib>

#include "base/utf8_text.hpp"

namespace tw {
namespace {

constexpr const char* kAllowList[] = {"HOME", "USER", "LANG", "TERM", "SHELL", "TMPDIR", "LC_ALL", "PATH"};

}  // namespace

std::vector<std::pair<std::string, std::string>> collect_env(const EnvLookup& lookup) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* n : kAllowList) {
    // A variable the lookup cannot give is left out rather than set to empty.
    if (auto v = lookup(n)) pairs.emplace_back(n, std::move(*v));
  }
  return pairs;
}

void clean_env(Command& command) {
  command.env = collect_env([](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace tw
