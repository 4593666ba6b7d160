// Benchmarks of the application as a whole, each next to a peer measured in
// the same run: the bridge round trip in the page, start-up to the window and
// to the launcher page's load event, resident memory when idle with the
// launcher open, a later start handing over, and quitting with 1, 10 and 100
// servers. Needs an X display and the port range 8100-8199 free; run it under
//   flock /tmp/tw-port-range.lock xvfb-run -a -s "-screen 0 1920x1080x24" bench_app
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/loopback.hpp"
#include "bench/report.hpp"
#include "bench/stats.hpp"
#include "shell/gtk/web_sandbox.hpp"
#include "tests/app/app_harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace at = tw::apptest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tw::bench::median;
using tw::bench::median_of_ratios;

// A child whose stdout and stderr come back through a pipe, so the moment a
// line appears can be taken as it arrives. Killed and reaped on destruction.
class Watched {
 public:
  Watched(const std::vector<std::string>& args, const fs::path& cwd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = Clock::now();
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
    if (rc != 0) {
      std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
      std::exit(1);
    }
  }
  ~Watched() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      stop();
    }
    ::close(fd_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Time from exec to the first line starting with `prefix`; none on timeout.
  std::optional<double> wait_line(const std::string& prefix, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0)
          return std::chrono::duration<double, std::milli>(arrivals_ - started_).count();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      arrivals_ = Clock::now();
      buffer_.append(buf, static_cast<std::size_t>(got));
    }
  }

  // SIGTERM, then wait for the exit.
  void stop() {
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  Clock::time_point started_, arrivals_;
  std::string buffer_;
};

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Every descendant of `root`, by the parent links in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = at::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    links.emplace_back(std::atoi(name.c_str()), ppid);
  }
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : links)
      if (ppid == out[i]) out.push_back(pid);
  out.erase(out.begin());
  return out;
}

// Resident memory of the process and of its descendants apart from servers.
std::pair<long, long> memory(pid_t pid, const fs::path& server) {
  long tree = rss_kib(pid);
  for (pid_t child : descendants(pid)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == server) continue;
    tree += rss_kib(child);
  }
  return {rss_kib(pid), tree};
}

void roundtrip() {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  inst.write("scenario.js", at::read_file(TW_BENCH_PAGES "/roundtrip.js"));
  at::AppRun run = inst.start();
  auto r = inst.wait_result("roundtrip", 300s);
  run.signal(SIGTERM);
  run.wait(30s);
  if (!r) {
    std::printf("round trip: no result\n%s\n", run.log().c_str());
    return;
  }
  const auto& j = *r;
  const auto num = [](const nlohmann::json& v) { return v.is_number() ? v.get<double>() : -1.0; };
  // Ratios use the means: the only figure not rounded to the clock's step.
  const auto row = [&](const char* label, const nlohmann::json& v, double ref) {
    const double mean = num(v["mean"]);
    std::printf("  %-44s %10.4f %10.4f %10.4f %8.2f\n", label, num(v["median"]), num(v["batch_median"]),
                mean, mean > 0 ? ref / mean : 0.0);
  };
  const double ours = num(j["invoke"]["mean"]);
  std::printf("\nBridge round trip, 1000 sequential calls measured in the page (ms per call)\n");
  std::printf("  page clock step: %.4f ms (per-call medians are in whole steps)\n", num(j["timer_step"]));
  std::printf("  %-44s %10s %10s %10s %8s\n", "", "median", "batch/50", "mean", "ours/x");
  row("list_servers via window.desktop (ours)", j["invoke"], ours);
  row("fetch /ping, same server, loopback (peer)", j["fetch"], ours);
  row("promise hop, no IPC (floor)", j["promise"], ours);
  tw::bench::report("bridge.list_servers", "list_servers through window.desktop", ours,
                    "fetch of /ping from the same server", num(j["fetch"]["mean"]), "ms/call", "mean of 1000");

  std::printf("\nlist_servers probe, worst wait while a call is refused (ms; every one must stay under 250)\n");
  const double idle = num(j["probe_idle"]["worst_ms"]);
  const auto probe = [&](const char* label, const nlohmann::json& v) {
    const double w = num(v["worst_ms"]);
    std::printf("  %-58s %8.1f %8.2f  %s\n", label, w, idle > 0 ? w / idle : 0.0,
                v.value("refusal", std::string()).c_str());
  };
  std::printf("  %-58s %8s %8s\n", "", "worst", "/ idle");
  probe("nothing refused (peer)", j["probe_idle"]);
  probe("100 MB call through window.desktop (ours)", j["probe_huge"]);
  probe("100 MB text straight to the relay (ours)", j["probe_relay"]);
  probe("18 MiB text the application refuses by size (ours)", j["probe_wide"]);
  const auto probe_row = [&](const char* key, const char* what, const nlohmann::json& v) {
    tw::bench::report(key, what, num(v["worst_ms"]), "probe with nothing refused", idle, "ms worst", "1 run");
  };
  probe_row("bridge.probe_100mb_call", "probe while a 100 MB call is refused", j["probe_huge"]);
  probe_row("bridge.probe_100mb_relay", "probe while 100 MB go to the relay", j["probe_relay"]);
  probe_row("bridge.probe_18mib_app", "probe while 18 MiB are refused by size", j["probe_wide"]);
}

void startup_and_memory() {
  constexpr int kRuns = 7;
  at::Install inst(TW_TARNWICK, TW_REAL_SERVER);
  // The runs below start from this process's environment: each must find
  // the instance lock free, whatever else runs on this account.
  ::setenv("XDG_RUNTIME_DIR", inst.runtime_dir().c_str(), 1);
  std::vector<double> ours, bare, bare_loaded;
  std::pair<long, long> ours_mem{}, bare_mem{};
  for (int i = 0; i < kRuns; ++i) {
    if (!at::wait_until_bindable(8100, 70s)) std::printf("port 8100 stays held\n");
    {
      Watched app({inst.app().string()}, inst.dir());
      auto t = app.wait_line("Window created for ", 60s);
      if (!t) {
        std::printf("tarnwick opened no window\n");
        return;
      }
      ours.push_back(*t);
      if (i == kRuns - 1) {
        std::this_thread::sleep_for(6s);  // page loaded and idle
        ours_mem = memory(app.pid(), inst.server());
      }
      app.stop();
    }
    // The same server program on the same port serves the bare window.
    if (!at::wait_until_bindable(8100, 70s)) std::printf("port 8100 stays held\n");
    Watched server({inst.server().string(), "--port", "8100"}, inst.dir());
    for (int k = 0; k < 200 && at::listening_ports().empty(); ++k) std::this_thread::sleep_for(10ms);
    {
      Watched peer({TW_BARE_WEBVIEW, "http://127.0.0.1:8100"}, inst.dir());
      auto t = peer.wait_line("Window created for ", 60s);
      auto loaded = peer.wait_line("Page loaded", 60s);
      if (!t || !loaded) {
        std::printf("the bare window did not come up\n");
        return;
      }
      bare.push_back(*t);
      bare_loaded.push_back(*loaded);
      if (i == kRuns - 1) {
        std::this_thread::sleep_for(5s);
        bare_mem = memory(peer.pid(), inst.server());
      }
      peer.stop();
    }
    server.stop();
  }
  const double o = median(ours), b = median(bare), ratio = median_of_ratios(ours, bare);
  std::printf("\nStart-up, exec to \"Window created\" (median of %d runs, ms)\n", kRuns);
  std::printf("  %-58s %10.1f %8s\n", "tarnwick: lookup, lock, reap scan, UI server start, wait (ours)", o, "");
  std::printf("  %-58s %10.1f %8.2f\n", "bare WebKitGTK window, server already running (peer)", b, ratio);
  std::printf("  %-58s %10.1f\n", "  (bare window until its page has loaded)", median(bare_loaded));
  std::printf("  %-58s %10.1f\n", "our own overhead (ours - peer)", o - b);
  tw::bench::report("startup.window", "tarnwick, exec to \"Window created\"", o,
                    "bare WebKitGTK window, server already running", b, "ms",
                    "median of " + std::to_string(kRuns) + " pairs", ratio);

  std::printf("\nResident memory, idle with the launcher open (MiB)\n");
  std::printf("  %-58s %10s %10s %8s\n", "", "process", "+ WebKit", "ratio");
  std::printf("  %-58s %10.1f %10.1f %8s\n", "tarnwick (ours; servers excluded)", ours_mem.first / 1024.0,
              ours_mem.second / 1024.0, "");
  std::printf("  %-58s %10.1f %10.1f %8.2f\n", "bare WebKitGTK window (peer)", bare_mem.first / 1024.0,
              bare_mem.second / 1024.0, static_cast<double>(ours_mem.second) / static_cast<double>(bare_mem.second));
  tw::bench::report("memory.idle", "tarnwick with WebKit processes, launcher open", ours_mem.second / 1024.0,
                    "bare WebKitGTK window", bare_mem.second / 1024.0, "MiB RSS", "1 run");
}

// A later start that hands over to the running instance, from exec to its
// last line, next to the same program ending at once because it finds no
// server: the floor of starting the process and writing one line.
void handover() {
  constexpr int kRuns = 9;
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  ::setenv("XDG_RUNTIME_DIR", inst.runtime_dir().c_str(), 1);
  at::TempDir alone("tw-bench-alone");
  fs::copy_file(TW_TARNWICK, alone.path() / "tarnwick");
  if (!at::wait_until_bindable(8100, 70s)) std::printf("port 8100 stays held\n");
  Watched first({inst.app().string()}, inst.dir());
  if (!first.wait_line("Window created for ", 60s)) {
    std::printf("hand-over: the first instance opened no window\n");
    return;
  }
  std::vector<double> ours, floor;
  for (int i = 0; i < kRuns; ++i) {
    // The floor first, while the running window is idle: the raise that
    // follows each hand-over keeps the display busy for a moment.
    Watched lone({(alone.path() / "tarnwick").string()}, alone.path());
    auto f = lone.wait_line("Could not find the Tarnwick server", 30s);
    Watched later({inst.app().string()}, inst.dir());
    auto t = later.wait_line("Tarnwick is already running; ", 70s);
    if (!t || !f) {
      std::printf("hand-over: a start did not end as expected\n");
      return;
    }
    ours.push_back(*t);
    floor.push_back(*f);
    later.stop();
    lone.stop();
    std::this_thread::sleep_for(300ms);
  }
  first.stop();
  inst.kill_servers();
  const double o = median(ours), b = median(floor), ratio = median_of_ratios(ours, floor);
  std::printf("\nLater start while one runs, exec to its last line (median of %d runs, ms)\n", kRuns);
  std::printf("  %-58s %10.1f %8.2f\n", "hand-over: lock, ask, window raised, answer (ours)", o, ratio);
  std::printf("  %-58s %10.1f %8s\n", "same program ending at once without a server (floor)", b, "");
  tw::bench::report("start.handover", "later start handing over, exec to last line", o,
                    "same program ending at once without a server", b, "ms",
                    "median of " + std::to_string(kRuns) + " pairs", ratio);
}

// The first stamp that the launcher benchmark server wrote to a file named
// `prefix`{port} in `dir`, as milliseconds after `since`; none on timeout.
std::optional<double> wait_stamp(const fs::path& dir, const std::string& prefix, Clock::time_point since,
                                 std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) != 0 || name.find(".tmp") != std::string::npos) continue;
      const long long ns = std::atoll(at::read_file(e.path()).c_str());
      if (ns <= 0) continue;
      const auto at_ns = std::chrono::nanoseconds(ns) - since.time_since_epoch();
      return std::chrono::duration<double, std::milli>(at_ns).count();
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

void remove_prefixed(const fs::path& dir, const std::string& prefix) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove(e.path());
}

// Processes whose executable is `exe`.
std::vector<pid_t> running(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != exe || ec) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (at::alive(pid)) out.push_back(pid);
  }
  return out;
}

// Kills whatever still runs the given executables when it goes, so that a
// run cut short leaves no server behind.
class Sweep {
 public:
  explicit Sweep(std::vector<fs::path> exes) : exes_(std::move(exes)) {}
  ~Sweep() {
    for (int i = 0; i < 100 && left() > 0; ++i) {
      for (const auto& exe : exes_)
        for (pid_t pid : running(exe)) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(20ms);
    }
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;
  std::size_t left() const {
    std::size_t n = 0;
    for (const auto& exe : exes_) n += running(exe).size();
    return n;
  }

 private:
  std::vector<fs::path> exes_;
};

// Exec to the launcher page's load event, as the page reports it to the
// server that served it. Ours: tarnwick with the benchmark server as its UI
// server. Peer: the same server started at the same moment as a bare window
// that waits for it with the same probe every 200 ms, then loads it, its web
// content in the engine's sandbox exactly when ours is (the program confines
// it wherever the system allows). The same bare window without the sandbox
// runs in every round too: next to it, the figure includes what confining
// the page costs the engine. Each run may start while the previous one's
// engine processes still wind down; the rounds go through every order of the
// three, so each follows each of the others equally often.
void page_load() {
  constexpr int kRuns = 18;  // three times every order
  constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
  at::Install inst(TW_TARNWICK, TW_LAUNCHER_SERVER);
  Sweep sweep({inst.server()});
  ::setenv("XDG_RUNTIME_DIR", inst.runtime_dir().c_str(), 1);
  const bool sandboxed = tw::shell::decide_web_sandbox().enable;
  std::vector<double> ours, peer, plain;

  const auto run_ours = [&]() -> std::optional<double> {
    Watched app({inst.app().string()}, inst.dir());
    auto t = wait_stamp(inst.dir(), "loaded-", app.started(), 60s);
    app.stop();
    if (!t) std::printf("page load: tarnwick's page never reported its load event\n");
    return t;
  };
  const auto run_bare = [&](bool sandbox) -> std::optional<double> {
    std::vector<std::string> args{TW_BARE_WEBVIEW};
    if (sandbox) args.push_back("--sandbox");
    for (const char* a : {"--wait-port", "8100", "http://127.0.0.1:8100"}) args.push_back(a);
    const auto t0 = Clock::now();
    Watched server({inst.server().string(), "--port", "8100"}, inst.dir());
    Watched bare(args, inst.dir());
    auto t = wait_stamp(inst.dir(), "loaded-", t0, 60s);
    bare.stop();
    server.stop();
    if (!t) std::printf("page load: the bare window's page never reported its load event\n");
    return t;
  };

  // One round first that is not counted: caches and the display warm up.
  for (int i = 0; i <= kRuns; ++i) {
    std::optional<double> round[3];
    for (int k = 0; k < 3; ++k) {
      const int who = kOrders[i % 6][k];
      if (!at::wait_until_bindable(8100, 70s)) std::printf("port 8100 stays held\n");
      remove_prefixed(inst.dir(), "loaded-");
      round[who] = who == 0 ? run_ours() : run_bare(who == 1 ? sandboxed : false);
      if (!round[who]) return;
    }
    if (i == 0) continue;
    ours.push_back(*round[0]);
    peer.push_back(*round[1]);
    plain.push_back(*round[2]);
  }
  const double o = median(ours), p = median(peer), ratio = median_of_ratios(ours, peer);
  const double q = median(plain), plain_ratio = median_of_ratios(ours, plain);
  const std::string peer_text = sandboxed ? "same server and a bare window started at once, 200 ms probe, page sandboxed"
                                          : "same server and a bare window started at once, 200 ms probe";
  std::printf("\nStart-up, exec to the launcher page's load event, reported to its server (median of %d runs, ms)\n",
              kRuns);
  std::printf("  %-80s %10.1f\n", "tarnwick (ours)", o);
  std::printf("  %-80s %10.1f %8.2f\n", (peer_text + " (peer)").c_str(), p, ratio);
  std::printf("  %-80s %10.1f %8.2f\n", "the same bare window, page not sandboxed", q, plain_ratio);
  std::printf("  (ours runs the page %s)\n", sandboxed ? "in the engine's sandbox" : "without the engine's sandbox");
  tw::bench::report("startup.page_load", "tarnwick, exec to the launcher's load event", o, peer_text, p, "ms",
                    "median of " + std::to_string(kRuns) + " rounds", ratio);
  tw::bench::report("startup.page_load_unsandboxed_peer", "tarnwick, exec to the launcher's load event", o,
                    "the same bare window, page not sandboxed", q, "ms",
                    "median of " + std::to_string(kRuns) + " rounds", plain_ratio);
}

// Quitting with `servers` servers running (the UI server and the sessions
// that its page started, none of them with a page of its own open), from
// SIGTERM to the program's exit. The floor: as many real servers started
// directly, each sent SIGTERM and waited for with waitpid, one after the
// other.
void quit(int servers, int runs) {
  at::Install inst(TW_TARNWICK, TW_LAUNCHER_SERVER);
  const fs::path real = inst.dir() / "real" / "tarnwick-server";
  fs::create_directory(inst.dir() / "real");
  fs::copy_file(TW_REAL_SERVER, real);
  Sweep sweep({inst.server(), real});
  inst.write("sessions", std::to_string(servers - 1));
  ::setenv("XDG_RUNTIME_DIR", inst.runtime_dir().c_str(), 1);
  const int last = 8100 + servers - 1;
  std::vector<double> ours, floor;
  for (int i = 0; i < runs; ++i) {
    if (!at::wait_until_bindable(last, 70s)) std::printf("ports up to %d stay held\n", last);
    remove_prefixed(inst.dir(), "spawned-");
    {
      Watched app({inst.app().string()}, inst.dir());
      if (!wait_stamp(inst.dir(), "loaded-", app.started(), 60s)) {
        std::printf("quit: the page never loaded\n");
        return;
      }
      const auto limit = std::chrono::seconds(60 + 2 * servers);
      std::optional<nlohmann::json> spawned;
      for (const auto until = Clock::now() + limit; !spawned && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        for (const auto& e : fs::directory_iterator(inst.dir()))
          if (e.path().filename().string().rfind("spawned-", 0) == 0 && e.path().extension() == ".json")
            spawned = nlohmann::json::parse(at::read_file(e.path()), nullptr, false);
      }
      if (!spawned || spawned->value("started", -1) != servers - 1) {
        std::printf("quit: the page did not start its %d sessions: %s\n", servers - 1,
                    spawned ? spawned->dump().c_str() : "no report");
        return;
      }
      const std::size_t up = at::listening_ports().size();
      if (up != static_cast<std::size_t>(servers)) {
        std::printf("quit: %zu servers listen, not %d\n", up, servers);
        return;
      }
      std::this_thread::sleep_for(500ms);  // the page idle again
      const auto t0 = Clock::now();
      app.stop();
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (const std::size_t left = sweep.left(); left > 0) {
      std::printf("quit: %zu servers outlived the program\n", left);
      return;
    }

    if (!at::wait_until_bindable(last, 70s)) std::printf("ports up to %d stay held\n", last);
    std::vector<std::unique_ptr<Watched>> direct;
    for (int k = 0; k < servers; ++k)
      direct.push_back(std::make_unique<Watched>(
          std::vector<std::string>{real.string(), "--port", std::to_string(8100 + k)}, inst.dir()));
    for (int k = 0; k < servers; ++k)
      while (!tw::loopback_accepts(static_cast<tw::Port>(8100 + k), 1000ms)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(500ms);
    const auto t0 = Clock::now();
    for (auto& d : direct) d->stop();
    floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double o = median(ours), f = median(floor), ratio = median_of_ratios(ours, floor);
  std::printf("\nQuitting with %d server%s running, SIGTERM to exit (median of %d runs, ms)\n", servers,
              servers == 1 ? "" : "s", runs);
  std::printf("  %-70s %10.1f %8.2f\n", "tarnwick stopping them and ending (ours)", o, ratio);
  std::printf("  %-70s %10.1f\n", "kill(2) and waitpid on as many servers, one after the other (floor)", f);
  tw::bench::report("quit." + std::to_string(servers), "tarnwick quitting, SIGTERM to exit", o,
                    "kill(2) + waitpid on as many servers in turn", f, "ms",
                    "median of " + std::to_string(runs) + " pairs", ratio);
}

}  // namespace

// With names (roundtrip, startup, handover, pageload, quit1, quit10,
// quit100), runs just those.
int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_app needs an X display (xvfb-run)\n");
    return 1;
  }
  if (!at::listening_ports().empty()) {
    std::fprintf(stderr, "ports 8100-8199 must be free\n");
    return 1;
  }
  const auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  if (wanted("roundtrip")) roundtrip();
  if (wanted("startup")) startup_and_memory();
  if (wanted("handover")) handover();
  if (wanted("pageload")) page_load();
  if (wanted("quit1")) quit(1, 9);
  if (wanted("quit10")) quit(10, 5);
  if (wanted("quit100")) quit(100, 3);
  return 0;
}
