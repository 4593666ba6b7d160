// Command line of tarnwick-server. The desktop program starts it as
//   tarnwick-server --port N [-c NAME]
// and relies on a rejected command line ending the process before it listens,
// so parsing is strict: every problem is an error, nothing is guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tw::server {

struct Options {
  std::uint16_t port = 0;
  // Present means a session server (even when empty); absent means the UI
  // server, whose page is the session launcher.
  std::optional<std::string> character;
  bool help = false;
};

// Parses the arguments after argv[0]. The value after "-c" is taken verbatim,
// even when it is empty or starts with '-', because the desktop program passes
// the page's text there unchanged. Failure gives a one-line reason without
// the usage text; callers print both. Pure; callable from any thread.
tw::Result<Options> parse_options(const std::vector<std::string>& args);

// The usage text, ending in a newline, naming the program as given.
std::string usage_text(const std::string& program);

}  // namespace tw::server
