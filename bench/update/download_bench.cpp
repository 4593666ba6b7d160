// The update download next to curl, with the file server in a process of its
// own and each client in another, so no client shares a process, its
// threads or its start-up with the server; the two clients take turns on the
// same 64 MiB over loopback HTTP. Peak resident memory of each client comes
// from wait4 through the small launcher of bench_support.hpp.
//
//   ours      http_get into a TempFile, as the updater streams the archive
//   peer      curl -s -o
//   ours      download_update: the same, its progress events and the
//             signature check, the whole download command
//   peer      curl -s -o, then minisign -V (times added, the larger peak)
//
// The same executable is the server (--serve FILE: prints its port, serves
// until stopped) and our client (--fetch URL DIR, --update URL SIG PUB DIR).
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/temp_path.hpp"
#include "base/tool.hpp"
#include "bench/report.hpp"
#include "bench/stats.hpp"
#include "bench/update/bench_support.hpp"
#include "update/http.hpp"
#include "update/updater.hpp"

namespace fs = std::filesystem;
using namespace tw::update;         // NOLINT: benchmark program
using namespace tw::update::bench;  // NOLINT
using tw::run_tool;
using tw::system_temp_dir;
using tw::TempDir;
using tw::TempFile;
using tw::bench::median;
using tw::bench::median_of_ratios;

namespace {

constexpr size_t kBlobBytes = 64u << 20;

// Serves `file` as /blob.bin from memory; its port goes to stdout.
int serve(const std::string& file) {
  auto content = std::make_shared<std::string>(slurp(file));
  if (content->empty()) return 1;
  httplib::Server server;
  server.Get("/blob.bin", [content](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(content->size(), "application/octet-stream",
                             [content](size_t off, size_t len, httplib::DataSink& sink) {
                               sink.write(content->data() + off, std::min(len, content->size() - off));
                               return true;
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}

int fetch(const std::string& url, const std::string& dir) {
  auto f = TempFile::create(dir, "dl-", "");
  if (!f) return 1;
  std::uint64_t got = 0;
  auto head = http_get(url, {}, [&](const HttpHead&, std::string_view c) {
    got += c.size();
    return f->write(c.data(), c.size());
  });
  if (!head || head->status != 200 || !f->finish() || got != kBlobBytes) return 1;
  return 0;
}

int update(const std::string& url, const std::string& sig, const std::string& pub, const std::string& dir) {
  Settings s;
  s.pubkey = pub;
  Update u;
  u.download_url = url;
  u.signature = sig;
  DownloadOptions o;
  o.temp_root = dir;
  std::size_t events = 0;
  o.on_event = [&](Json) { ++events; };
  auto f = download_update(s, u, o);
  if (!f) std::fprintf(stderr, "%s\n", f.error().c_str());
  return f && events > 2 ? 0 : 1;
}

// The file server, stopped and reaped when it goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& self, const std::string& file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    std::string s = self, mode = "--serve", f = file;
    char* argv[] = {s.data(), mode.data(), f.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    port_ = std::atoi(line.c_str());
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Series {
  std::vector<double> ms, peak_mib;
  bool failed = false;
  void add(const Measured& m) {
    if (m.status != 0) failed = true;
    ms.push_back(m.seconds * 1e3);
    peak_mib.push_back(static_cast<double>(m.max_rss_kb) / 1024.0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--launch") return launch(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--fetch") return fetch(argv[2], argv[3]);
  if (argc == 6 && std::string(argv[1]) == "--update") return update(argv[2], argv[3], argv[4], argv[5]);

  constexpr int kRuns = 11;
  auto dir = TempDir::create(system_temp_dir(), "tw-download-bench-");
  if (!dir) return 1;
  const std::string d = dir->path();
  const std::string blob = d + "/blob.bin";
  std::ofstream(blob, std::ios::binary) << noise(kBlobBytes);
  (void)run_tool({"minisign", "-G", "-W", "-f", "-p", d + "/k.pub", "-s", d + "/k.sec"});
  (void)run_tool({"minisign", "-S", "-s", d + "/k.sec", "-m", blob, "-x", blob + ".sig"});
  const std::string pub = b64(slurp(d + "/k.pub")), sig = b64(slurp(blob + ".sig"));
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string rf = d + "/result", out = d + "/curl.out";

  ServerProcess server(self, blob);
  if (server.port() <= 0) {
    std::fprintf(stderr, "the file server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/blob.bin";
  const auto ours = [&] { return measure(self, rf, {self, "--fetch", url, d}); };
  const auto curl = [&] {
    Measured m = measure(self, rf, {"curl", "-s", "-o", out, url});
    if (m.status == 0 && fs::file_size(out) != kBlobBytes) m.status = 1;
    fs::remove(out);
    return m;
  };
  const auto ours_whole = [&] { return measure(self, rf, {self, "--update", url, sig, pub, d}); };
  const auto peer_whole = [&] {
    Measured a = measure(self, rf, {"curl", "-s", "-o", out, url});
    Measured b = measure(self, rf, {"minisign", "-V", "-q", "-p", d + "/k.pub", "-m", out, "-x", blob + ".sig"});
    fs::remove(out);
    a.status = a.status != 0 ? a.status : b.status;
    a.seconds += b.seconds;
    a.max_rss_kb = std::max(a.max_rss_kb, b.max_rss_kb);
    return a;
  };

  // A first round that is not counted fills the page cache; then the two
  // take turns, each going first every other run.
  (void)ours();
  (void)curl();
  Series o, p, ow, pw;
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2 == 0) {
      o.add(ours());
      p.add(curl());
      ow.add(ours_whole());
      pw.add(peer_whole());
    } else {
      p.add(curl());
      o.add(ours());
      pw.add(peer_whole());
      ow.add(ours_whole());
    }
  }
  if (o.failed || p.failed || ow.failed || pw.failed) {
    std::fprintf(stderr, "a download failed (ours %d, curl %d, whole %d, curl+minisign %d)\n", o.failed, p.failed,
                 ow.failed, pw.failed);
    return 1;
  }

  const double mib = static_cast<double>(kBlobBytes) / (1 << 20);
  std::printf("64 MiB over loopback HTTP from a server in its own process (median of %d runs)\n\n", kRuns);
  std::printf("%-52s %10s %10s %12s\n", "client, each in its own process", "ms", "MiB/s", "peak RSS MiB");
  const auto row = [&](const char* what, const Series& s) {
    std::printf("%-52s %10.1f %10.1f %12.1f\n", what, median(s.ms), mib * 1e3 / median(s.ms), median(s.peak_mib));
  };
  row("ours: http_get into a temporary file", o);
  row("peer: curl -s -o", p);
  row("ours: download_update (events, signature check)", ow);
  row("peer: curl -s -o, then minisign -V", pw);
  const double time_ratio = median_of_ratios(o.ms, p.ms), peak_ratio = median_of_ratios(o.peak_mib, p.peak_mib);
  std::printf("\nthroughput ours / curl: %.2f   peak RSS ours / curl: %.2f   (medians of the pairs' ratios)\n",
              1 / time_ratio, peak_ratio);

  const std::string runs = "median of " + std::to_string(kRuns) + " pairs";
  tw::bench::report("update.download", "64 MiB, http_get into a temporary file", median(o.ms), "curl -s -o",
                    median(p.ms), "ms", runs, time_ratio);
  tw::bench::report("update.download_peak", "64 MiB, http_get into a temporary file", median(o.peak_mib),
                    "curl -s -o", median(p.peak_mib), "MiB peak RSS", runs, peak_ratio);
  tw::bench::report("update.download_verified", "64 MiB, download_update with the signature check", median(ow.ms),
                    "curl -s -o, then minisign -V", median(pw.ms), "ms", runs, median_of_ratios(ow.ms, pw.ms));
  tw::bench::report("update.download_verified_peak", "64 MiB, download_update with the signature check",
                    median(ow.peak_mib), "curl -s -o, then minisign -V", median(pw.peak_mib), "MiB peak RSS", runs,
                    median_of_ratios(ow.peak_mib, pw.peak_mib));
  return 0;
}
