// The program's page commands: spawn_server, kill_server, list_servers and
// get_binary_path. Every other name is declined, so that the bridge answers
// with its own command-not-found error.
//
// Threads: called by the bridge on the main thread. A command runs to its
// end before returning; spawn_server blocks for up to the readiness deadline
// and kill_server for up to the grace period of a stop.
#pragma once

#include <chrono>
#include <string>

#include "app/app_state.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "app/sidecar.hpp"

namespace tw {

// The answer to a successful spawn_server, {"port":…,"url":…} in that order.
struct ServerInfo {
  Port port = 0;
  std::string url;  // "http://localhost:{port}"
};

ServerInfo server_info(Port port);
shell::Json to_json(const ServerInfo& info);

// Handles one call. Returns false, without answering, for a name that is not
// one of the four (compared exactly, case included). Returns true after
// answering exactly once. Arguments are decoded before the lock is taken, so a
// call with bad arguments never touches the registry. `state` may be null
// when nothing was registered; the call is then rejected.
bool handle_command(AppState* state, shell::Invoke& call,
                    std::chrono::milliseconds ready_deadline = std::chrono::seconds(60));

// The handler as the shell's builder takes it.
shell::CommandHandler command_handler();

}  // namespace tw
