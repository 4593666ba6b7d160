// The entry: finds the server, makes sure this is the account's only running
// instance (else hands over to the one that runs), clears leftovers of
// earlier runs, assembles the window shell and hands the main thread to its
// event loop for good.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "base/child_streams.hpp"
#include "app/commands.hpp"
#include "config/startup.hpp"
#include "base/debug_quote.hpp"
#include "base/diagnostics.hpp"
#include "app/handover_client.hpp"
#include "app/handover_protocol.hpp"
#include "app/handover_server.hpp"
#include "app/instance_lock.hpp"
#include "app/our_pages.hpp"
#include "app/runtime_folder.hpp"
#include "app/setup.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "app/sidecar.hpp"
#include "update/updater_plugin.hpp"

namespace {

// Fatal start-up errors end the process with 101, before any window exists.
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  tw::stderr_line(message);
  std::exit(kFatalStatus);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Another instance holds the lock: ask it to show its window and touch
// nothing else, since its servers and sessions are the user's live work.
[[noreturn]] void hand_over(const tw::RuntimeFolder& folder) {
  const tw::Status asked =
      tw::ask_running_instance(folder.path / tw::kHandoverSocketName, tw::activation_token(env));
  if (!asked) fatal("Tarnwick is already running but did not answer: " + asked.error());
  tw::stderr_line("Tarnwick is already running; its window was brought to the front");
  std::exit(0);
}

}  // namespace

int main() {
  // Whatever started us may have left descriptors open (a lock, a socket);
  // the children that the web engine starts on its own would keep them alive
  // after a crash. Ours keep only their standard streams anyway. A failure
  // leaves things as they were, which is no reason not to start.
  (void)tw::close_inherited_descriptors_on_exec();

  // Nothing may be inspected or signalled before the server is known: the
  // orphan scan recognises leftovers by the server's file name.
  auto launch = tw::resolve_server();
  if (!launch) fatal("Could not find the Tarnwick server: " + tw::debug_quote(launch.error()));

  // Reaping is for leftovers of runs that crashed. Without the lock a second
  // start would take the live instance's servers for leftovers and stop them.
  auto folder = tw::open_runtime_folder(tw::runtime_folder_path());
  if (!folder) fatal(folder.error());
  auto lock = tw::InstanceLock::try_acquire(*folder);
  if (!lock) fatal(lock.error());
  if (!*lock) hand_over(*folder);
  // Held from here to the end of the process; the kernel drops it however
  // the process ends.
  static std::optional<tw::InstanceLock> held = std::move(*lock);

  auto started = tw::HandoverServer::start(*folder);
  if (!started) fatal(started.error());
  // Lives as long as the process: the event loop ends it with exit(), never
  // by returning here, and exit() stops its thread.
  static std::unique_ptr<tw::HandoverServer> handover = std::move(*started);
  const auto give_up = [](const std::string& message) {
    handover->start_failed(message);
    fatal(message);
  };

  tw::SidecarManager manager(std::move(*launch));
  manager.kill_orphans();

  tw::shell::Builder builder;
  // A complete bundle holds the server beside the program: the updater must
  // not throw away a held-aside bundle that still has it.
  tw::update::UpdaterOptions updater;
  updater.companion_files = {tw::kServerName};
  builder.plugin(tw::update::make_updater_plugin(std::move(updater)));
  builder.manage(std::make_unique<tw::AppState>(std::move(manager)));
  builder.invoke_handler(tw::command_handler());
  builder.setup([](tw::shell::App& app) {
    tw::Status set_up = tw::setup_app(app);
    if (!set_up) {
      handover->start_failed(set_up.error());
      return set_up;
    }
    handover->window_ready([&app](const std::string& token, tw::HandoverServer::Done done) {
      tw::shell::post_to_main([&app, token, done = std::move(done)] { done(app.present_window("main", token)); });
    });
    return set_up;
  });
  builder.own_pages([](tw::shell::App& app, std::string_view address) {
    return tw::is_our_page(app.state<tw::AppState>(), address);
  });

  // Stays alive for the rest of the process: the shell keeps reading it.
  auto config = tw::config::construct_on_thread();
  if (!config) give_up(config.error());

  auto app = builder.build(*config);
  if (!app) give_up("error while building the Tarnwick application: " + tw::debug_quote(app.error()));

  (*app)->run([](tw::shell::App& shell_app, tw::shell::RunEvent event) {
    if (event == tw::shell::RunEvent::Exit) handover->closing();
    tw::on_run_event(shell_app, event);
  });
}
