// A stand-in server for supervision tests, with selectable behaviour. Options
// before --port come from the test's launch recipe:
//   --mode=listen          listen at once (default)
//   --mode=delay:MS        listen after MS milliseconds
//   --mode=exit:CODE       exit with CODE before listening
//   --mode=raise:SIG       die of signal SIG before listening
//   --mode=ignore-term     listen and ignore SIGTERM
//   --mode=never           never listen, run until stopped
//   --record=PATH          write argv to PATH.argv and the environment to
//                          PATH.env, NUL-separated, before anything else
//   --fds=PATH             write the numbers of the descriptors it was started
//                          with to PATH, one per line, before anything else
//   --helper=PATH          start a helper process that ignores SIGTERM and
//                          write its pid to PATH
//   --term-stamp=PATH      on SIGTERM write the CLOCK_MONOTONIC time in ns to
//                          PATH and exit 0
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string g_stamp_path;

bool write_file(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void on_term(int) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  char buf[32];
  const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  int n = std::snprintf(buf, sizeof buf, "%lld", ns);
  int fd = ::open(g_stamp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    if (::write(fd, buf, static_cast<size_t>(n)) < 0) _exit(3);
    ::close(fd);
  }
  _exit(0);
}

// The descriptors open at start, less the one that reads the listing.
std::string open_descriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "opendir failed\n";
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    out += e->d_name;
    out += '\n';
  }
  ::closedir(d);
  return out;
}

[[noreturn]] void serve(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    std::fprintf(stderr, "fixture: cannot listen on %d: %s\n", port, std::strerror(errno));
    _exit(4);
  }
  for (;;) {
    const int c = ::accept(s, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}

[[noreturn]] void idle() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "listen", record, helper, fds;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--mode=", 0) == 0) mode = a.substr(7);
    else if (a.rfind("--record=", 0) == 0) record = a.substr(9);
    else if (a.rfind("--helper=", 0) == 0) helper = a.substr(9);
    else if (a.rfind("--fds=", 0) == 0) fds = a.substr(6);
    else if (a.rfind("--term-stamp=", 0) == 0) g_stamp_path = a.substr(13);
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
  }
  if (!fds.empty() && !write_file(fds, open_descriptors())) return 5;
  if (!record.empty()) {
    std::string args, env;
    for (int i = 0; i < argc; ++i) args.append(argv[i]).push_back('\0');
    for (char** e = environ; *e != nullptr; ++e) env.append(*e).push_back('\0');
    if (!write_file(record + ".argv", args) || !write_file(record + ".env", env)) return 5;
  }
  if (!helper.empty()) {
    const pid_t h = ::fork();
    if (h == 0) {
      ::signal(SIGTERM, SIG_IGN);
      idle();
    }
    if (h < 0 || !write_file(helper, std::to_string(h))) return 6;
  }
  if (!g_stamp_path.empty()) ::signal(SIGTERM, on_term);

  if (mode == "listen") serve(port);
  if (mode.rfind("delay:", 0) == 0) {
    ::usleep(static_cast<useconds_t>(std::atoi(mode.c_str() + 6)) * 1000u);
    serve(port);
  }
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode.rfind("raise:", 0) == 0) {
    const int sig = std::atoi(mode.c_str() + 6);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 7;
  }
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    serve(port);
  }
  if (mode == "never") idle();
  std::fprintf(stderr, "fixture: unknown mode %s\n", mode.c_str());
  return 8;
}
