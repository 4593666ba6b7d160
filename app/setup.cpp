#include "app/setup.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "base/diagnostics.hpp"
#include "base/url.hpp"
#include "app/wait_for_server.hpp"
#include "app/window_size.hpp"

namespace tw {

namespace {

// Stops the UI server when the hook gives up after starting it.
void stop_ui_server(AppState& state, Port port) {
  (void)with_registry(state, [port](SidecarManager& m) { m.kill(port); });
}

}  // namespace

Status check_url(const std::string& address) {
  if (auto parsed = parse_url(address); !parsed) return err("bad url: " + parsed.error());
  return {};
}

Status setup_app(shell::App& app, std::chrono::milliseconds ready_deadline) {
  AppState* state = app.state<AppState>();
  if (state == nullptr) return err("state not managed: AppState");

  auto spawned = with_registry(*state, [](SidecarManager& m) { return m.spawn(std::nullopt); });
  if (!spawned) return std::move(spawned).take_error();
  const Port port = *spawned;
  // The web engine takes far longer to come up than the server takes to
  // listen: started now, its processes come up during the wait, and the
  // server is mostly listening by the first probe, which saves a poll.
  app.prepare_window("main");
  if (auto ready = wait_for_server(port, state->sidecar, ready_deadline); !ready) {
    stop_ui_server(*state, port);
    return ready;
  }
  stderr_line("UI server ready on port " + std::to_string(port));

  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  auto monitor = app.primary_monitor();
  const WindowSize size = window_size(monitor.ok() ? *monitor : std::nullopt);
  if (auto parsed = check_url(address); !parsed) {
    stop_ui_server(*state, port);
    return parsed;
  }

  shell::WindowSpec spec;
  spec.label = "main";
  spec.url = address;
  spec.title = "Tarnwick";
  spec.width = size.width;
  spec.height = size.height;
  spec.min_width = size.min_width;
  spec.min_height = size.min_height;
  spec.resizable = true;
  spec.centered = true;
  if (auto created = app.create_window(spec); !created) {
    stop_ui_server(*state, port);
    return created;
  }
  stderr_line("Window created for " + address);
  return {};
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  AppState* state = app.state<AppState>();
  if (state == nullptr) return;
  (void)with_registry(*state, [](SidecarManager& m) { m.kill_all(); });
}

}  // namespace tw
