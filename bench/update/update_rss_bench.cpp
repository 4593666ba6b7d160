// Peak resident memory of a whole update (download, verify, install) of a
// 200 MB archive, next to the peak of each tool that does one step of it
// (curl, minisign -V, tar -xzf) on the same file, and next to the floor of
// this program doing nothing. Each runs as its own process, measured by wait4.
// Making the data takes a few seconds; never run in CI.
#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/temp_path.hpp"
#include "base/tool.hpp"
#include "bench/report.hpp"
#include "bench/update/bench_support.hpp"
#include "update/install.hpp"
#include "update/updater.hpp"

namespace fs = std::filesystem;
using namespace tw::update;         // NOLINT: benchmark program
using namespace tw::update::bench;  // NOLINT
using tw::run_tool;
using tw::system_temp_dir;
using tw::TempDir;

namespace {

// Writes a gzip level-1 pax tar of `files` regular files, each `size` bytes, under
// Tarnwick.app/Contents, all cut from one noise buffer; main asks for 200 files of 1 MiB.
void write_release(const std::string& path, int files, size_t size) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  std::string data = noise(size);
  for (int i = 0; i < files; ++i) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("Tarnwick.app/Contents/f" + std::to_string(i)).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    // Stamps the file's index over the buffer's first bytes, so no two files have the same
    // contents.
    std::memcpy(data.data(), &i, sizeof i);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Runs in a process of its own: argv[2] is the URL, argv[3] the signature, argv[4] the public key,
// argv[5] the install target and argv[6] the temporary root. It downloads and verifies, then
// installs, and gives 0 only when both steps succeed.
int child(char** argv) {
  Settings s;
  s.pubkey = argv[4];
  Update u;
  u.download_url = argv[2];
  u.signature = argv[3];
  DownloadOptions o;
  o.temp_root = argv[6];
  auto f = download_update(s, u, o);
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().c_str());
    return 1;
  }
  InstallOptions io;
  io.temp_root = argv[6];
  auto r = install_archive(f->path(), argv[5], io);
  if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are checked before any data is made, so a measured process never builds the
  // archive. --noop exits at once and gives the program's own floor. --launch is the small
  // launcher that forks and measures each program.
  if (argc == 7 && std::string(argv[1]) == "--child") return child(argv);
  if (argc == 2 && std::string(argv[1]) == "--noop") return 0;
  if (argc > 3 && std::string(argv[1]) == "--launch") return launch(argc, argv);

  auto dir = TempDir::create(system_temp_dir(), "tw-update-rss-");
  if (!dir) return 1;
  const std::string d = dir->path();
  const std::string archive = d + "/release.tar.gz";
  std::printf("making a 200 MB release archive...\n");
  write_release(archive, 200, 1u << 20);
  (void)run_tool({"minisign", "-G", "-W", "-f", "-p", d + "/k.pub", "-s", d + "/k.sec"});
  (void)run_tool({"minisign", "-S", "-s", d + "/k.sec", "-m", archive, "-x", archive + ".sig"});
  std::string pub = b64(slurp(d + "/k.pub")), sig = b64(slurp(archive + ".sig"));
  // The archive's size, sent as the length of every response and used at the end for the ratio to
  // the archive size.
  std::uint64_t size = fs::file_size(archive);

  httplib::Server server;
  server.Get("/release.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    // Each request opens its own stream, shared with its provider, so two requests never share a
    // read position.
    auto in = std::make_shared<std::ifstream>(archive, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream",
                             [in](size_t off, size_t len, httplib::DataSink& sink) {
                               // Reads at most 1 MiB from offset `off` and writes only the bytes
                               // it got; with len of 4 MiB, one call sends 1 MiB.
                               std::vector<char> buf(std::min<size_t>(len, 1 << 20));
                               in->seekg(static_cast<std::streamoff>(off));
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                               return true;
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // The server runs on its own thread while this thread launches the clients, and measuring starts
  // only once it is running.
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/release.tar.gz";
  std::string self = fs::read_symlink("/proc/self/exe");

  // The install target, the child's temporary root and tar's output folder must exist before the
  // rows below are measured.
  fs::create_directories(d + "/Apps/Tarnwick.app/Contents");
  fs::create_directories(d + "/tmp");
  fs::create_directories(d + "/tar-out");
  const std::string rf = d + "/result";
  // The rows are measured in order as the array is built. Each goes through the launcher, which
  // rewrites `rf` for every run, so only the measured process's peak counts and not this
  // program's.
  struct Row {
    const char* what;
    Measured m;
  } rows[] = {
      {"ours: whole update (download+verify+install)",
       measure(self, rf, {self, "--child", url, sig, pub, d + "/Apps/Tarnwick.app", d + "/tmp"})},
      {"floor: this program doing nothing", measure(self, rf, {self, "--noop"})},
      {"peer: curl -o (download)", measure(self, rf, {"curl", "-s", "-o", d + "/curl.out", url})},
      {"peer: minisign -V (verify)",
       measure(self, rf, {"minisign", "-V", "-q", "-p", d + "/k.pub", "-m", archive, "-x", archive + ".sig"})},
      {"peer: tar -xzf (extract)", measure(self, rf, {"tar", "-xzf", archive, "-C", d + "/tar-out"})},
  };
  // Stopped only after every row, since the child and curl both download from this server.
  server.stop();
  t.join();

  std::printf("archive: %.1f MB\n\n%-48s %8s %12s %10s\n", static_cast<double>(size) / 1e6, "process", "status",
              "peak RSS MB", "seconds");
  long largest_peer = 0;
  for (const auto& r : rows) {
    std::printf("%-48s %8d %12.1f %10.2f\n", r.what, r.m.status, static_cast<double>(r.m.max_rss_kb) / 1024.0,
                r.m.seconds);
    // Only the labels that start with "peer" count (curl, minisign, tar), so the floor and the
    // full update stay out of the largest peer.
    if (std::string(r.what).starts_with("peer")) largest_peer = std::max(largest_peer, r.m.max_rss_kb);
  }
  tw::bench::report("update.whole_update_peak", "whole update of a 200 MB archive (download, verify, install)",
                    static_cast<double>(rows[0].m.max_rss_kb) / 1024.0, "largest of curl -o, minisign -V, tar -xzf",
                    static_cast<double>(largest_peer) / 1024.0, "MiB peak RSS", "1 run");
  // The second ratio turns the peak in KiB into bytes: a peak of 20480 KiB is 20971520 bytes,
  // about 0.1 of a 210 MB archive.
  std::printf("\nours / largest single-step peer: %.2f   ours / archive size: %.3f\n",
              static_cast<double>(rows[0].m.max_rss_kb) / static_cast<double>(largest_peer),
              static_cast<double>(rows[0].m.max_rss_kb) * 1024.0 / static_cast<double>(size));
  // The exit status follows only the full update, row 0.
  return rows[0].m.status == 0 ? 0 : 1;
}
