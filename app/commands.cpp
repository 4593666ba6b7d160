/*
 * Turns page calls from the shell's bridge into uses of the sidecar registry held in AppState.
 * handle_command picks one of four handlers by exact name and rejects the call when no AppState is
 * managed. Each handler decodes its arguments, runs one short registry step through with_registry,
 * and answers the call's responder exactly once. spawn_server alone leaves the lock and then waits
 * for the new server to answer before resolving.
 */
#include "app/commands.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/args.hpp"
#include "base/utf8_text.hpp"
#include "app/wait_for_server.hpp"

namespace tw {

namespace {

using shell::Invoke;
using shell::Json;

void spawn_server(AppState& state, Invoke& call, std::chrono::milliseconds deadline) {
  auto character = shell::optional_arg<std::string>(call, "character");
  if (!character) return call.responder.reject(character.error());

  // The registry lock is held only for the spawn itself; the port is copied out so that the wait
  // below runs without it.
  auto spawned = with_registry(state, [&](SidecarManager& m) { return m.spawn(std::move(*character)); });
  if (!spawned) return call.responder.reject(spawned.error());
  const Port port = *spawned;
  // The wait takes the lock itself, only for each poll's exit check; a
  // server that fails here stays registered until kill_server or exit.
  if (auto ready = wait_for_server(port, state.sidecar, deadline); !ready)
    return call.responder.reject(ready.error());
  call.responder.resolve(to_json(server_info(port)));
}

void kill_server(AppState& state, Invoke& call) {
  auto port = shell::arg<Port>(call, "port");
  if (!port) return call.responder.reject(port.error());
  if (auto killed = with_registry(state, [&](SidecarManager& m) { m.kill(*port); }); !killed)
    return call.responder.reject(killed.error());
  call.responder.resolve(nullptr);
}

void list_servers(AppState& state, Invoke& call) {
  auto ports = with_registry(state, [](SidecarManager& m) { return m.ports(); });
  if (!ports) return call.responder.reject(ports.error());
  Json out = Json::array();
  for (Port p : *ports) out.push_back(p);
  call.responder.resolve(std::move(out));
}

void get_binary_path(AppState& state, Invoke& call) {
  // The launch program's native path is turned into UTF-8, replacing bytes that are not
  // well-formed, so the answer is always a JSON string.
  auto path = with_registry(state, [](SidecarManager& m) { return utf8_lossy(m.launch().program.native()); });
  if (!path) return call.responder.reject(path.error());
  call.responder.resolve(Json(std::move(*path)));
}

}  // namespace

ServerInfo server_info(Port port) {
  return ServerInfo{port, "http://localhost:" + std::to_string(port)};
}

Json to_json(const ServerInfo& info) {
  Json out = Json::object();
  out["port"] = info.port;
  out["url"] = info.url;
  return out;
}

bool handle_command(AppState* state, Invoke& call, std::chrono::milliseconds ready_deadline) {
  enum class Cmd { Spawn, Kill, List, Path };
  // The name is matched before the state is checked, so an unknown command is declined even when
  // no AppState is managed.
  Cmd cmd;
  if (call.command == "spawn_server")
    cmd = Cmd::Spawn;
  else if (call.command == "kill_server")
    cmd = Cmd::Kill;
  else if (call.command == "list_servers")
    cmd = Cmd::List;
  else if (call.command == "get_binary_path")
    cmd = Cmd::Path;
  else
    return false;

  if (state == nullptr) {
    call.responder.reject("state not managed for field `state` on command `" + call.command +
                          "`. You must call `.manage()` before using this command");
    return true;
  }
  switch (cmd) {
    case Cmd::Spawn: spawn_server(*state, call, ready_deadline); break;
    case Cmd::Kill: kill_server(*state, call); break;
    case Cmd::List: list_servers(*state, call); break;
    case Cmd::Path: get_binary_path(*state, call); break;
  }
  return true;
}

shell::CommandHandler command_handler() {
  // The shell gives a null pointer when no AppState was managed; the default 60-second readiness
  // deadline applies here.
  return [](shell::App& app, Invoke& call) { return handle_command(app.state<AppState>(), call); };
}

}  // namespace tw
