// Stand-in for tarnwick-server in the application's tests. Copied beside a
// copy of `tarnwick` under the name tarnwick-server, so the program finds
// and starts it like the real one. Everything it shares with the test lives
// in the folder of its own executable, because the program hands servers a
// scrubbed environment:
//   argv-{port}.json     written at start: {"pid":…, "argv":[…]}
//   listen-delay-ms      if present, wait that many milliseconds first, so
//                        the application sits in its readiness wait
//   exit-at-once         if present, exit with status 3 before listening
//   scenario.js          served as /scenario.js to the UI page
//   result-{name}.json   the body of each POST /result/{name}
//   /ping                answers "pong", a minimal request for benchmarks
//   /redirect?to=URL     answers 302 to URL, a redirect from one of the program's pages
// With "-c ignore-term" it ignores SIGTERM, so the stop needs the forced kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

fs::path own_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// Written under a temporary name and renamed, so the test never reads half a file.
void write_atomically(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary);
    out << data;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* kUiPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture ui</title></head>
<body><h1>fixture UI server</h1><pre id="log"></pre>
<script>
window.report = (name, value) =>
  fetch('/result/' + encodeURIComponent(name), {method: 'POST', body: JSON.stringify(value)});
// Every answer as data: {ok, value} or {ok:false, error}, whatever the error's shape.
window.call = async (cmd, args) => {
  try {
    return {ok: true, value: await window.desktop.invoke(cmd, args)};
  } catch (e) {
    return {ok: false, error: typeof e === 'string' ? e : (e && e.message) || String(e)};
  }
};
</script>
<script src="/scenario.js"></script>
</body></html>
)";

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> port;
  std::optional<std::string> character;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 1 || v > 65535) return 2;
      port = static_cast<int>(v);
    } else if (a == "-c" && i + 1 < argc) {
      character = argv[++i];
    } else {
      std::fprintf(stderr, "fixture server: unexpected argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!port) return 2;

  const fs::path dir = own_dir();
  nlohmann::json record;
  record["pid"] = ::getpid();
  record["argv"] = std::vector<std::string>(argv, argv + argc);
  write_atomically(dir / ("argv-" + std::to_string(*port) + ".json"), record.dump());

  if (fs::exists(dir / "listen-delay-ms")) {
    const long delay = std::strtol(read_file(dir / "listen-delay-ms").c_str(), nullptr, 10);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, 120'000L)));
  }
  if (fs::exists(dir / "exit-at-once")) return 3;
  if (character && *character == "ignore-term") ::signal(SIGTERM, SIG_IGN);

  httplib::Server server;
  // Exclusive like the real server: the library's default SO_REUSEPORT would
  // let a second copy bind a port that a leftover still listens on.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Small answers at once, not after the peer's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    if (character)
      res.set_content("<!doctype html><title>session</title><h1>session " + *character + "</h1>",
                      "text/html");
    else
      res.set_content(kUiPage, "text/html");
  });
  server.Get("/scenario.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(read_file(dir / "scenario.js"), "text/javascript");
  });
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"));
  });
  server.Post(R"(/result/([A-Za-z0-9_-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    write_atomically(dir / ("result-" + std::string(req.matches[1]) + ".json"), req.body);
    res.set_content("ok", "text/plain");
  });
  if (!server.bind_to_port("127.0.0.1", *port)) return 4;
  server.listen_after_bind();
  return 0;
}
