// The entry: finds the server, clears leftovers of earlier runs, assembles the
// window shell and hands the main thread to its event loop for good.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app_state.hpp"
#include "commands.hpp"
#include "config/startup.hpp"
#include "debug_quote.hpp"
#include "our_pages.hpp"
#include "setup.hpp"
#include "shell/app.hpp"
#include "sidecar.hpp"
#include "update/updater_plugin.hpp"

namespace {

// Fatal start-up errors end the process with 101, before any window exists.
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(kFatalStatus);
}

}  // namespace

int main() {
  // Nothing may be inspected or signalled before the server is known: the
  // orphan scan recognises leftovers by the server's file name.
  auto launch = tw::resolve_server();
  if (!launch) fatal("Could not find the Tarnwick server: " + tw::debug_quote(launch.error()));

  tw::SidecarManager manager(std::move(*launch));
  manager.kill_orphans();

  tw::shell::Builder builder;
  builder.plugin(tw::update::make_updater_plugin());
  builder.manage(std::make_unique<tw::AppState>(std::move(manager)));
  builder.invoke_handler(tw::command_handler());
  builder.setup([](tw::shell::App& app) { return tw::setup_app(app); });
  builder.own_pages([](tw::shell::App& app, std::string_view address) {
    return tw::is_our_page(app.state<tw::AppState>(), address);
  });

  // Stays alive for the rest of the process: the shell keeps reading it.
  auto config = tw::config::construct_on_thread();
  if (!config) fatal(config.error());

  auto app = builder.build(*config);
  if (!app) fatal("error while building the Tarnwick application: " + tw::debug_quote(app.error()));

  (*app)->run(tw::on_run_event);
}
