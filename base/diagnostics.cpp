/*
 * Builds the line and its newline in one buffer so a single fwrite sends both, then flushes.
 */
#include "base/diagnostics.hpp"

#include <cstdio>
#include <string>

namespace tw {

void stderr_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tw
