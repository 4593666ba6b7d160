// A tarnwick-server for the drills: placed as "tarnwick-server" beside a copy
// of tarnwick, so the application starts it as its UI server and as every
// session server. It meets the server contract (listens on 127.0.0.1 at
// --port, ends promptly on SIGTERM, keeps its process title) and serves the
// drill's page from the folder it lives in, since the application passes it
// no environment a drill could use.
//
//   GET  /            page.html beside the executable
//   GET  /<name>      a file beside the executable (plain names only)
//   POST /report      appends the body as one line to report.jsonl beside it
//
// Exits 2 on a bad command line, 1 when the port cannot be bound.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <httplib.h>

#include "drills/drill_http.hpp"

namespace fs = std::filesystem;

namespace {

fs::path own_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

bool plain_name(const std::string& s) {
  if (s.empty() || s[0] == '.') return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

std::string content_type(const std::string& name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

void append_line(const fs::path& file, const std::string& body) {
  int fd;
  do fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  std::string line = body;
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  // One write with O_APPEND keeps lines of concurrent servers whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "-c" && i + 1 < argc) {
      ++i;  // the character: accepted, not used
    } else {
      std::fprintf(stderr, "drill server: unexpected argument %s\n", a.c_str());
      return 2;
    }
  }
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "drill server: --port is required\n");
    return 2;
  }

  const sigset_t stop = drill::block_stop_signals();

  const fs::path dir = own_dir();
  httplib::Server server;
  drill::reuse_addr_only(server);
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    std::ifstream in(dir / "page.html", std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "text/html; charset=utf-8");
  });
  server.Get(R"(/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    std::ifstream in(dir / name, std::ios::binary);
    if (!plain_name(name) || !in) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(std::istreambuf_iterator<char>(in), {}), content_type(name));
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    append_line(dir / "report.jsonl", req.body);
    res.set_content("ok", "text/plain");
  });

  return drill::serve_until_stopped(server, port, stop, "drill server");
}
