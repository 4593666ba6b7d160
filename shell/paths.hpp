// Lexical path operations behind the "path" plug-in group. POSIX rules: "/"
// separates, a leading "/" makes a path absolute. Nothing here touches the
// file system except resolve(), which reads the working directory.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw::shell::paths {

// "." and ".." are resolved, repeated and trailing separators dropped; ".."
// above the root stays at the root; an empty result is ".".
std::string normalize(std::string_view path);

// The parts joined with "/" and normalised; an absolute part does not reset
// the path (as in a shell's concatenation, not as in a path push).
std::string join(std::span<const std::string> parts);

// Right to left until an absolute path is formed, then the working directory
// in front; normalised. Error when the working directory cannot be read.
Result<std::string> resolve(std::span<const std::string> parts);

// The last component, trailing separators ignored; with `ext`, that suffix is
// removed when the name ends with it and is longer than it. Error for a path
// without a last component ("", "/").
Result<std::string> basename(std::string_view path, std::string_view ext = {});

// Everything before the last component; "." for a bare name, "/" for the root.
std::string dirname(std::string_view path);

// The extension of the last component without its dot; empty when there is
// none (a leading dot, as in ".profile", starts no extension).
std::string extname(std::string_view path);

bool is_absolute(std::string_view path);

}  // namespace tw::shell::paths
