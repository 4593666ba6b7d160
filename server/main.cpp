// tarnwick-server: the local web application server that the desktop program
// starts as its UI server (no -c: the session launcher) and once per session
// (-c NAME). Exit status: 0 after a stop request, 1 if it cannot listen,
// 2 for a rejected command line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "server/http_server.hpp"
#include "server/options.hpp"
#include "server/stop_signals.hpp"

namespace {

// The desktop program allows 2 s after SIGTERM before it kills us. A browser
// holding a keep-alive connection can keep a worker busy for longer than
// that, and there is nothing left to save, so past this point we just leave.
constexpr std::chrono::milliseconds kStopGrace{100};

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tarnwick-server";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto options = tw::server::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), options.error().c_str(),
                 tw::server::usage_text(program).c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(tw::server::usage_text(program).c_str(), stdout);
    return 0;
  }

  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  tw::server::HttpServer server(*options);
  tw::server::ServingFinished finished;
  auto signals = tw::server::StopSignals::start([&](int) {
    server.stop();
    if (!finished.wait_for(kStopGrace)) _exit(0);
  });
  if (!signals) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), signals.error().c_str());
    return 1;
  }

  if (auto bound = server.bind(); !bound) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), bound.error().c_str());
    return 1;
  }
  if (isatty(STDOUT_FILENO) == 1) {
    std::printf("%s: serving the %s on http://127.0.0.1:%u\n", program.c_str(),
                options->character ? "session page" : "session launcher", static_cast<unsigned>(options->port));
    std::fflush(stdout);
  }

  auto served = server.serve();
  finished.mark();
  signals->reset();
  if (!served) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), served.error().c_str());
    return 1;
  }
  return 0;
}
