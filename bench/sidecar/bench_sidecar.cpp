// Supervision timings, each printed beside a floor measured in the same run:
//   idle reap scan      kill_orphans over a free range  vs  a bare connect loop
//   spawn to ready      spawn + wait_for_server          vs  posix_spawn + 1 ms connect polling
//   kill after exit     kill() return after the child's  vs  kill(2) + blocking waitpid
//                       SIGTERM exit
//   kill, TERM ignored  kill() of a SIGTERM-ignoring one vs  the 2 s grace + SIGKILL + waitpid
// Needs ports 8100-8199 free; the figures are medians of a few runs, ours and
// the floor's taken in pairs, the ratio the median of the pairs' ratios.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/sidecar.hpp"
#include "app/wait_for_server.hpp"
#include "base/loopback.hpp"
#include "base/poison_mutex.hpp"
#include "bench/report.hpp"
#include "bench/stats.hpp"

namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFixture = TW_FIXTURE_SERVER;

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double read_stamp_ms(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    long long ns = 0;
    if (in >> ns) return static_cast<double>(ns) / 1e6;
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}

pid_t raw_spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = kFixture.string();
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void raw_wait(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

void wait_listening(tw::Port port) {
  while (!tw::loopback_accepts(port, 1000ms)) std::this_thread::sleep_for(1ms);
}

struct Row {
  std::string key;
  std::string what;
  std::string floor_name;
  tw::bench::Paired figures;
};

}  // namespace

int main() {
  std::vector<Row> rows;
  const std::string stamp = (std::filesystem::temp_directory_path() / "tw-bench-term-stamp").string();

  // Idle reap scan over a free range.
  {
    tw::SidecarManager m(tw::ServerLaunch{"/nonexistent/tarnwick-server", {}});
    const auto ours = [&] {
      const double t0 = now_ms();
      m.kill_orphans();
      return now_ms() - t0;
    };
    const auto floor = [] {
      const double t0 = now_ms();
      for (int p = tw::kFirstPort; p <= tw::kLastPort; ++p) (void)tw::loopback_accepts(static_cast<tw::Port>(p), 1000ms);
      return now_ms() - t0;
    };
    rows.push_back({"sidecar.reap_scan", "idle reap scan, 100 ports", "bare connect loop",
                    tw::bench::run_in_pairs(5, ours, floor)});
  }

  // Spawn to ready for a server that listens at once.
  {
    const auto ours = [] {
      tw::PoisonMutex<tw::SidecarManager> sidecar(std::in_place, tw::ServerLaunch{kFixture, {"--mode=listen"}});
      const double t0 = now_ms();
      const tw::Port port = sidecar.lock()->spawn(std::nullopt).value();
      (void)tw::wait_for_server(port, sidecar);
      const double dt = now_ms() - t0;
      sidecar.lock()->kill_all();
      return dt;
    };
    const auto floor = [] {
      const double t0 = now_ms();
      const pid_t pid = raw_spawn({"--mode=listen", "--port", "8100"});
      wait_listening(8100);
      const double dt = now_ms() - t0;
      kill(pid, SIGKILL);
      raw_wait(pid);
      return dt;
    };
    rows.push_back({"sidecar.spawn_ready", "spawn to ready", "posix_spawn + 1 ms polling",
                    tw::bench::run_in_pairs(9, ours, floor)});
  }

  // Return of kill() after a SIGTERM-responsive child has exited.
  {
    const auto ours = [&] {
      std::filesystem::remove(stamp);
      tw::SidecarManager m(tw::ServerLaunch{kFixture, {"--mode=listen", "--term-stamp=" + stamp}});
      const tw::Port port = m.spawn(std::nullopt).value();
      wait_listening(port);
      m.kill(port);
      const double back = now_ms();
      return back - read_stamp_ms(stamp);
    };
    const auto floor = [&] {
      std::filesystem::remove(stamp);
      const pid_t pid = raw_spawn({"--mode=listen", "--term-stamp=" + stamp, "--port", "8100"});
      wait_listening(8100);
      kill(pid, SIGTERM);
      raw_wait(pid);
      const double back = now_ms();
      return back - read_stamp_ms(stamp);
    };
    rows.push_back({"sidecar.kill_after_exit", "kill return after exit", "kill(2) + waitpid",
                    tw::bench::run_in_pairs(9, ours, floor)});
  }

  // kill() of a server that ignores SIGTERM.
  {
    const auto ours = [] {
      tw::SidecarManager m(tw::ServerLaunch{kFixture, {"--mode=ignore-term"}});
      const tw::Port port = m.spawn(std::nullopt).value();
      wait_listening(port);
      const double t0 = now_ms();
      m.kill(port);
      return now_ms() - t0;
    };
    const auto floor = [] {
      const pid_t pid = raw_spawn({"--mode=ignore-term", "--port", "8100"});
      wait_listening(8100);
      const double t0 = now_ms();
      std::this_thread::sleep_for(2s);
      kill(pid, SIGKILL);
      raw_wait(pid);
      return now_ms() - t0;
    };
    rows.push_back({"sidecar.kill_term_ignored", "kill, SIGTERM ignored", "2 s sleep + SIGKILL + waitpid",
                    tw::bench::run_in_pairs(3, ours, floor)});
  }
  std::filesystem::remove(stamp);

  std::printf("%-28s %12s   %-30s %12s %8s\n", "measure", "ours (ms)", "floor", "floor (ms)", "ratio");
  for (const auto& r : rows) {
    std::printf("%-28s %12.2f   %-30s %12.2f %8.2f\n", r.what.c_str(), r.figures.ours, r.floor_name.c_str(),
                r.figures.peer, r.figures.ratio);
  }
  std::fflush(stdout);
  for (const auto& r : rows)
    tw::bench::report(r.key, r.what, r.figures.ours, r.floor_name, r.figures.peer, "ms",
                      "median of " + std::to_string(r.figures.runs) + " pairs", r.figures.ratio);
  return 0;
}
