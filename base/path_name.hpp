// Reading '/'-separated paths: their components, and their folder and last
// name. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The components of `path` in order, without the empty ones (from leading,
// doubled or trailing slashes) and without ".": "/a//./b/" gives {"a", "b"}.
// ".." is kept for the caller to judge. The views point into `path`.
inline std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return parts;
}

// "/a/b/" gives "b"; "/" gives "/"; "b" gives "b".
inline std::string base_name(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// "/a/b/" gives "/a"; "/b" gives "/"; "b" gives ".".
inline std::string parent_folder(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace tw
