/*
 * Turns the argument list into Options in one left-to-right pass, refusing repeats, missing values
 * and unknown words, then checks that a port was given unless help was asked for.
 */
#include "server/options.hpp"

namespace tw::server {
namespace {

// Digits only: no sign, no spaces, no hex, so "--port +80" or "--port 0x50"
// cannot slip through a lenient library conversion.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  // Refusing more than five characters here keeps value at most 99999, so the unsigned arithmetic
  // never overflows.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Zero and 65536 to 99999 pass the digit test but fall outside the port range.
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

tw::Result<Options> parse_options(const std::vector<std::string>& args) {
  Options opts;
  bool have_port = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      opts.help = true;
    } else if (a == "--port") {
      if (have_port) return tw::err("--port given more than once");
      if (i + 1 >= args.size()) return tw::err("--port needs a value");
      auto port = parse_port(args[++i]);
      if (!port) return tw::err("--port must be a whole number from 1 to 65535, got \"" + args[i] + "\"");
      opts.port = *port;
      have_port = true;
    } else if (a == "-c") {
      if (opts.character) return tw::err("-c given more than once");
      if (i + 1 >= args.size()) return tw::err("-c needs a value (it may be empty)");
      // No dash check is made, so "-c --port" makes "--port" the name.
      opts.character = args[++i];
    } else {
      return tw::err("unexpected argument \"" + a + "\"");
    }
  }
  // Help excuses only a missing port; an error met earlier in the loop has already returned, so
  // "--help --port x" is still an error.
  if (opts.help) return opts;
  if (!have_port) return tw::err("--port is required");
  return opts;
}

std::string usage_text(const std::string& program) {
  return "usage: " + program + " --port N [-c NAME]\n"
         "  --port N   serve on 127.0.0.1 and ::1 port N (1 to 65535)\n"
         "  -c NAME    serve the session page of character NAME (may be empty);\n"
         "             without it, serve the session launcher\n";
}

}  // namespace tw::server
