// Benchmarks of the application as a whole, each next to a peer measured in
// the same run: the bridge round trip in the page, start-up to the window,
// and resident memory when idle with the launcher open. Needs an X display
// and the port range 8100-8199 free; run it under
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

#include "tests/app/app_harness.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace at = tw::apptest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
  auto r = inst.wait_result("roundtrip", 120s);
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
}

void startup_and_memory() {
  constexpr int kRuns = 5;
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
  const double o = median(ours), b = median(bare);
  std::printf("\nStart-up, exec to \"Window created\" (median of %d runs, ms)\n", kRuns);
  std::printf("  %-58s %10.1f %8s\n", "tarnwick: lookup, lock, reap scan, UI server start, wait (ours)", o, "");
  std::printf("  %-58s %10.1f %8.2f\n", "bare WebKitGTK window, server already running (peer)", b, o / b);
  std::printf("  %-58s %10.1f\n", "  (bare window until its page has loaded)", median(bare_loaded));
  std::printf("  %-58s %10.1f\n", "our own overhead (ours - peer)", o - b);

  std::printf("\nResident memory, idle with the launcher open (MiB)\n");
  std::printf("  %-58s %10s %10s %8s\n", "", "process", "+ WebKit", "ratio");
  std::printf("  %-58s %10.1f %10.1f %8s\n", "tarnwick (ours; servers excluded)", ours_mem.first / 1024.0,
              ours_mem.second / 1024.0, "");
  std::printf("  %-58s %10.1f %10.1f %8.2f\n", "bare WebKitGTK window (peer)", bare_mem.first / 1024.0,
              bare_mem.second / 1024.0, static_cast<double>(ours_mem.second) / static_cast<double>(bare_mem.second));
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
  const double o = median(ours), b = median(floor);
  std::printf("\nLater start while one runs, exec to its last line (median of %d runs, ms)\n", kRuns);
  std::printf("  %-58s %10.1f %8.2f\n", "hand-over: lock, ask, window raised, answer (ours)", o, o / b);
  std::printf("  %-58s %10.1f %8s\n", "same program ending at once without a server (floor)", b, "");
}

}  // namespace

// With names (roundtrip, startup, handover), runs just those.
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
  return 0;
}
