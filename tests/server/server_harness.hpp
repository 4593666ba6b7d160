// Test support for running the real tarnwick-server: a move-only owner of the
// child process (killed and reaped on destruction, so a failing test leaves
// nothing behind), loopback port helpers and a raw HTTP/1.x client that lets
// a test send any Host header, or none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/net.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw::server::testing {

// Path of the tarnwick-server under test (set by the build).
std::string server_path();

class Child {
 public:
  // Starts argv (argv[0] is the program) with stdout and stderr going to
  // files in a temporary directory. Fails the calling test on error.
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The raw wait status once the child has exited within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();
  std::string stderr_text() const;
  std::string stdout_text() const;

 private:
  test_support::TempDir dir_{"tw-server-test"};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

using test_support::can_connect;
using test_support::free_port;

// Waits until 127.0.0.1:port accepts connections, or the child exits, or 10 s pass.
bool wait_listening(Child& child, std::uint16_t port);

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `request` as written to 127.0.0.1:port and reads the answer until
// the server closes (so requests should say "Connection: close").
std::optional<HttpAnswer> raw_http(std::uint16_t port, const std::string& request);

// GET `path` with the given Host header line value, or none when empty.
std::optional<HttpAnswer> http_get(std::uint16_t port, const std::string& host, const std::string& path = "/");

}  // namespace tw::server::testing
