/*
 * Pure string work on POSIX paths: normalize() does the real work, and join() and resolve() each
 * build one string and hand it to normalize(). Only resolve() calls the system, to read the
 * working directory. basename(), dirname() and extname() all start with trim_trailing_slashes(),
 * which never shortens a path below one character, so "/" stays "/".
 */
#include "shell/paths.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "base/path_name.hpp"

namespace tw::shell::paths {

namespace {

std::string_view trim_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  const bool absolute = is_absolute(path);
  std::vector<std::string_view> parts;
  for (std::string_view part : path_components(path)) {
    // A ".." cancels the last kept name. With nothing to cancel, it is kept in a relative path and
    // dropped in an absolute one: "a/../../b" gives "../b", and "/../x" gives "/x".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string join(std::span<const std::string> parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

Result<std::string> resolve(std::span<const std::string> parts) {
  std::string acc;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    // Parts are prepended from the right until one is absolute. For {"/x", "y", "../z"}, acc goes
    // "../z", then "y/../z", then "/x/y/../z", which normalises to "/x/z".
    acc = acc.empty() ? *it : *it + "/" + acc;
    if (is_absolute(*it)) return normalize(acc);
  }
  std::vector<char> buf(4096);
  // The buffer doubles from 4096 bytes for as long as getcwd reports ERANGE. Any other errno ends
  // the call with an error.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return err(std::string("cannot read the working directory: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  std::string cwd(buf.data());
  return normalize(acc.empty() ? cwd : cwd + "/" + acc);
}

Result<std::string> basename(std::string_view path, std::string_view ext) {
  std::string_view p = trim_trailing_slashes(path);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return err("path " + std::string(path) + " has no file name");
  // The name must stay longer than the suffix: "a.txt" with ".txt" gives "a", but ".txt" with
  // ".txt" stays ".txt".
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string dirname(std::string_view path) {
  std::string_view p = trim_trailing_slashes(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "a//b" gives "a" once the separators before the slash are trimmed. "/a" leaves nothing before
  // its slash, hence "/".
  std::string_view dir = trim_trailing_slashes(p.substr(0, slash));
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string extname(std::string_view path) {
  std::string_view p = trim_trailing_slashes(path);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  auto dot = name.rfind('.');
  // "archive.tar.gz" gives "gz" and "a." gives an empty string. ".." needs its own test because
  // its last dot is at index 1, not 0.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return std::string(name.substr(dot + 1));
}

}  // namespace tw::shell::paths
