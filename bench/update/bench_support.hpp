// Shared pieces of the update benchmarks: a peer tool run with its time and
// peak memory measured (through a small launcher where the peak must not
// start from the benchmark's own size), fast test data, the file and base64
// steps of making a signed release.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace tw::update::bench {

struct Measured {
  int status = -1;
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs argv to completion (stdout and stderr to /dev/null) and measures it.
inline Measured run_measured(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Measured m;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return m;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  m.max_rss_kb = ru.ru_maxrss;
  return m;
}

// Linux carries a process's peak RSS across exec and starts it from the RSS
// of the address space it was forked from, so measuring straight from a
// large, threaded benchmark would floor every figure at its own size. A
// fresh, small launcher (the benchmark itself started as
// `self --launch RESULT ARGV...`, whose main hands over to launch() at once)
// forks each measured program and writes "status maxrss_kb" to RESULT.
inline int launch(int argc, char** argv) {
  std::string out = argv[2];
  std::vector<char*> args(argv + 3, argv + argc);
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  std::ofstream(out) << (WIFEXITED(status) ? WEXITSTATUS(status) : 128) << " " << ru.ru_maxrss;
  return 0;
}

// Runs argv through the launcher: its time, status and its own peak RSS.
inline Measured measure(const std::string& self, const std::string& result_file, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {self, "--launch", result_file});
  Measured m = run_measured(argv);
  std::ifstream in(result_file);
  in >> m.status >> m.max_rss_kb;
  return m;
}

// Cheap pseudo-random bytes (xorshift), so that gzip cannot shrink them away.
inline std::string noise(size_t size, std::uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::string out(size, '\0');
  std::uint64_t x = seed;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  return out;
}

// The whole file; empty when it cannot be read, which the benchmark's own
// check of what it made then reports.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard base64 with padding, as minisign keys and signatures travel in the
// updater's settings and manifests.
inline std::string b64(const std::string& bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts sodium's terminating NUL.
  out.resize(out.size() - 1);
  return out;
}

}  // namespace tw::update::bench
