// Stands in for tarnwick-server in the benchmarks of what a user feels, copied
// beside a copy of `tarnwick` under the name tarnwick-server.
//
// As the UI server (no -c) it serves the real launcher page, made by the
// server's own library, with one script added at its end: on the page's load
// event it reports back here, and the report's arrival is stamped with the
// monotonic clock that the benchmark reads too, so the time to a loaded page
// is taken from outside the program. Once loaded, the page can start
// sessions through the bridge, one after the other. It stops on SIGTERM the
// way the real server does: at most 100 ms for open connections, then out.
//
// As a session server (-c) it becomes the real server: it executes
// real/tarnwick-server beside it with the same arguments, so every session
// is a real tarnwick-server with no page connected.
//
// Everything it shares with the benchmark lives in the folder of its own
// executable, because the program hands servers a scrubbed environment:
//   sessions              if present, how many sessions the page starts
//   loaded-{port}         the load report's arrival, monotonic nanoseconds
//   spawned-{port}.json   once the page has started them:
//                         {"started": n, "error": null or the rejection}
//   real/tarnwick-server  the real server, for sessions
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "server/options.hpp"
#include "server/pages.hpp"
#include "server/stop_signals.hpp"

namespace fs = std::filesystem;

namespace {

fs::path own_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Written under a temporary name and renamed, so the reader never sees half.
void write_atomically(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << data;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

long sessions_wanted(const fs::path& dir) {
  std::ifstream in(dir / "sessions");
  long n = 0;
  if (!(in >> n) || n < 0) return 0;
  return n < 100 ? n : 100;
}

// Registered before the load event can fire, since it sits at the end of
// the body; the report goes to the origin that served the page.
std::string reporter(long sessions) {
  std::ostringstream js;
  js << "<script>\n"
     << "addEventListener('load', async () => {\n"
     << "  await fetch('/loaded', {method: 'POST', body: ''});\n"
     << "  let started = 0, error = null;\n"
     << "  try {\n"
     << "    for (; started < " << sessions << "; started++) await window.desktop.invoke('spawn_server', {});\n"
     << "  } catch (e) { error = typeof e === 'string' ? e : String(e); }\n"
     << "  fetch('/spawned', {method: 'POST', body: JSON.stringify({started, error})});\n"
     << "});\n"
     << "</script>\n";
  return js.str();
}

std::string stamp_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = tw::server::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "launcher_server: %s\n", options.error().c_str());
    return 2;
  }
  const fs::path dir = own_dir();

  if (options->character) {
    const std::string real = (dir / "real" / "tarnwick-server").string();
    std::vector<char*> real_argv;
    real_argv.push_back(const_cast<char*>(real.c_str()));
    for (int i = 1; i < argc; ++i) real_argv.push_back(argv[i]);
    real_argv.push_back(nullptr);
    ::execv(real.c_str(), real_argv.data());
    std::perror(("launcher_server: cannot run " + real).c_str());
    return 2;
  }

  signal(SIGPIPE, SIG_IGN);
  const std::uint16_t port = options->port;
  httplib::Server server;
  tw::server::ServingFinished finished;
  auto signals = tw::server::StopSignals::start([&](int) {
    server.stop();
    if (!finished.wait_for(std::chrono::milliseconds(100))) _exit(0);
  });
  if (!signals) {
    std::fprintf(stderr, "launcher_server: %s\n", signals.error().c_str());
    return 1;
  }

  // Exclusive, as the real server binds: no SO_REUSEPORT.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  std::string page = tw::server::launcher_page(port);
  const auto body_end = page.rfind("</body>");
  if (body_end == std::string::npos) {
    std::fputs("launcher_server: the launcher page has no </body>\n", stderr);
    return 1;
  }
  page.insert(body_end, reporter(sessions_wanted(dir)));
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Post("/loaded", [&](const httplib::Request&, httplib::Response& res) {
    write_atomically(dir / ("loaded-" + std::to_string(port)), stamp_now());
    res.set_content("", "text/plain");
  });
  server.Post("/spawned", [&](const httplib::Request& req, httplib::Response& res) {
    write_atomically(dir / ("spawned-" + std::to_string(port) + ".json"), req.body);
    res.set_content("", "text/plain");
  });
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "launcher_server: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    return 1;
  }
  server.listen_after_bind();
  finished.mark();
  signals->reset();
  return 0;
}
