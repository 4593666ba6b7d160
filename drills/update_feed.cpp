// The update server of the interrupted-update drill, on 127.0.0.1 outside
// the servers' port range.
//
//   drill_update_feed PORT DIR
//
// Serves DIR/latest.json at /tarnwick/latest.json and DIR/bundle.tar.gz at
// /bundle.tar.gz, the archive differently on each request, in this order:
//   1. the full Content-Length announced, the connection cut after half of it;
//   2. the whole body with one byte changed, so the signature no longer fits;
//   3. onwards: the archive as signed.
// Every request is appended to DIR/feed.log as "<path> <n>". Ends on SIGTERM.
// For a page whose own server may go away while it updates (the installed
// folder it is served from is replaced), the feed also takes its reports:
//   POST /report   appends the body as one line to DIR/report.jsonl
//   GET  /go.txt   200 once DIR/go.txt exists, else 404
// both readable from any origin.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include <httplib.h>

#include "drills/drill_http.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: drill_update_feed PORT DIR\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const fs::path dir = argv[2];
  const std::string archive = read_all(dir / "bundle.tar.gz");
  if (archive.size() < 2) {
    std::fprintf(stderr, "drill_update_feed: no archive in %s\n", dir.c_str());
    return 2;
  }

  const sigset_t stop = drill::block_stop_signals();

  std::mutex log_mu;
  auto log = [&](const std::string& line) {
    std::lock_guard lock(log_mu);
    std::ofstream(dir / "feed.log", std::ios::app) << line << '\n';
  };
  std::atomic<int> archive_requests{0};

  httplib::Server server;
  drill::reuse_addr_only(server);
  server.Get("/tarnwick/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    log("/tarnwick/latest.json 0");
    res.set_content(read_all(dir / "latest.json"), "application/json");
  });
  server.Get("/bundle.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    const int n = ++archive_requests;
    log("/bundle.tar.gz " + std::to_string(n));
    if (n == 1) {
      const size_t half = archive.size() / 2;
      res.set_content_provider(archive.size(), "application/octet-stream",
                               [&archive, half](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= half) return false;  // cuts the connection
                                 sink.write(archive.data() + offset, half - offset);
                                 return true;
                               });
      return;
    }
    std::string body = archive;
    if (n == 2) body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 0x5a);
    res.set_content(std::move(body), "application/octet-stream");
  });

  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::string line = req.body;
    for (char& c : line)
      if (c == '\n') c = ' ';
    {
      std::lock_guard lock(log_mu);
      std::ofstream(dir / "report.jsonl", std::ios::app) << line << '\n';
    }
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("ok", "text/plain");
  });
  server.Get("/go.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    std::error_code ec;
    res.status = fs::exists(dir / "go.txt", ec) ? 200 : 404;
  });

  return drill::serve_until_stopped(server, port, stop, "drill_update_feed");
}
