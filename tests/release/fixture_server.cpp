// Stand-in for tarnwick-server in the release end to end, copied into the
// installed application folder under that name. As the UI server on port
// 8100 its page at "/" (http://127.0.0.1:8100, a remote page) sends the window
// to http://localhost:8100/update-driver, the frontend location, where the
// page may call the updater. The driver reports every step back here.
//
// Shared with the test through the home folder, because the program hands
// servers a scrubbed environment that keeps HOME, and because an update
// replaces the folder this executable lives in:
//   $HOME/mode           "update": check, download, install;
//                        "version": check only, to read the running version
//   $HOME/results.jsonl  one JSON object per line: {"step":"server","pid":…,"port":…}
//                        at start, then each body the page POSTs to /result
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

std::string home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : ".";
}

std::mutex results_mutex;

void append_result(const std::string& line) {
  std::lock_guard<std::mutex> lock(results_mutex);
  std::ofstream out(home() + "/results.jsonl", std::ios::app | std::ios::binary);
  out << line << '\n';
}

std::string read_mode() {
  std::ifstream in(home() + "/mode");
  std::string mode;
  std::getline(in, mode);
  return mode.empty() ? "update" : mode;
}

const char* kDriver = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>update driver</title></head>
<body><pre id="log"></pre>
<script>
const MODE = "@MODE@";
const log = (t) => { document.getElementById("log").textContent += t + "\n"; };
const post = (o) => { log(JSON.stringify(o)); return fetch("/result", { method: "POST", body: JSON.stringify(o) }); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (e) => (typeof e === "string" ? e : (e && e.message) || JSON.stringify(e));

async function drive() {
  if (!window.desktop || !window.desktop.updater) throw "window.desktop.updater is missing";
  const update = await window.desktop.updater.check();
  if (!update) { await post({ step: "check", update: null }); return; }
  await post({ step: "check", update: {
    rid: update.rid, currentVersion: update.currentVersion, version: update.version,
    date: update.date, body: update.body } });
  if (MODE !== "update") return;
  const events = [];
  let error = null;
  try {
    await update.download((e) => events.push(e));
  } catch (e) {
    error = text(e);
  }
  // Progress messages travel on their own channel; give the last ones time
  // to arrive before reporting.
  for (let i = 0; i < 40 && !events.some((e) => e.event === "Finished"); ++i) await sleep(50);
  await post({ step: "download", events: events, error: error });
  if (error !== null) return;
  await update.install();
  await post({ step: "install" });
}

drive().catch((e) => post({ step: "error", error: text(e) }))
       .finally(() => post({ step: "done" }));
</script></body></html>
)";

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "fixture server: no --port\n");
    return 2;
  }

  // SIGTERM and SIGINT end the server from a thread of its own, so the
  // program's stop takes effect at once.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  // Exclusive like the real server: the library's default SO_REUSEPORT would
  // let this copy bind a port that another server still listens on.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get("/", [port](const httplib::Request&, httplib::Response& res) {
    std::string page;
    if (port == 8100) {
      page = "<!doctype html><script>location.replace('http://localhost:8100/update-driver');</script>";
    } else {
      page = "<!doctype html><p>UI server on port " + std::to_string(port) + ", not 8100: the frontend location is elsewhere";
    }
    res.set_content(page, "text/html");
  });
  server.Get("/update-driver", [](const httplib::Request&, httplib::Response& res) {
    std::string page = kDriver;
    page.replace(page.find("@MODE@"), 6, read_mode());
    res.set_content(page, "text/html");
  });
  server.Post("/result", [](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    append_result(body.is_discarded() ? nlohmann::json{{"step", "bad-result"}, {"body", req.body}}.dump() : body.dump());
    res.set_content("ok", "text/plain");
  });

  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "fixture server: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  nlohmann::json started = {{"step", "server"}, {"pid", static_cast<long>(getpid())}, {"port", port}};
  if (port != 8100) started["error"] = "UI server on port " + std::to_string(port) + ", not 8100";
  append_result(started.dump());

  std::thread stopper([&server, stop_signals] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    server.stop();
  });
  stopper.detach();
  server.listen_after_bind();
  return 0;
}
