// Splitting a '/'-separated path into its folder and last name, ignoring
// trailing slashes. Pure; any thread.
#pragma once

#include <string>

namespace tw::update {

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

}  // namespace tw::update
