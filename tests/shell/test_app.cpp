// A small application built with the shell's Builder, for the GUI tests.
//   tw_shell_test_app --frontend URL [--window LABEL=URL]... [--title T]
//                     [--fail-setup MESSAGE] [--failing-plugin] [--ours ORIGIN]...
// With --ours, only pages at those origins count as the program's own (the
// rule a program gives the shell); without, every page does.
// Run events go to stdout as "event Ready|ExitRequested|Exit"; a failed
// build prints "build failed: {message}" and exits 101.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/access.hpp"
#include "shell/args.hpp"
#include "tests/shell/test_config.hpp"

namespace {

using tw::Status;
using tw::shell::Invoke;
using tw::shell::Json;

// Sends `count` messages on a worker thread, then answers with the count.
class ProbePlugin final : public tw::shell::Plugin {
 public:
  // fail_init makes initialize return an error, so a test can watch a plug-in refuse to start.
  explicit ProbePlugin(bool fail_init) : fail_init_(fail_init) {}
  std::string name() const override { return "probe"; }
  Status initialize(const tw::shell::PluginContext&, const Json&) override {
    if (fail_init_) return tw::err("probe refuses to start");
    return {};
  }
  // Returning false for any other command leaves the call unclaimed for other handlers.
  bool handle(std::string_view command, Invoke& call) override {
    if (command == "origin") {
      // Answers with the origin the shell attached to the call, so a test can see which origin was
      // reported.
      call.responder.resolve(call.origin);
      return true;
    }
    if (command != "ticks") return false;
    auto count = tw::shell::arg<int>(call, "count");
    auto channel = tw::shell::arg<tw::shell::Channel>(call, "onEvent");
    if (!count || !channel) {
      call.responder.reject(!count ? count.error() : channel.error());
      return true;
    }
    // Count, channel and responder are captured by value because the detached thread outlives the
    // call. All n events are sent before the answer, so a listener gets every tick before the
    // promise settles.
    std::thread([n = *count, ch = *channel, r = call.responder] {
      for (int i = 0; i < n; ++i) ch.send(Json{{"n", i}});
      r.resolve(n);
    }).detach();
    return true;
  }

 private:
  bool fail_init_;
};

// The application's own invoke handler. Returning true claims the call, and each claimed branch
// answers at most once, except drop, which deliberately never answers.
bool handle(tw::shell::App&, Invoke& call) {
  if (call.command == "echo") {
    call.responder.resolve(std::move(call.args));
  } else if (call.command == "add") {
    auto a = tw::shell::arg<int>(call, "a");
    auto b = tw::shell::arg<int>(call, "b");
    // a is checked before b, so when both are missing the error for a is the one reported.
    if (!a) call.responder.reject(a.error());
    else if (!b) call.responder.reject(b.error());
    else call.responder.resolve(*a + *b);
  } else if (call.command == "drop") {
    // Claims the call and never answers it.
  } else if (call.command == "bad_utf8") {
    // The last two bytes can never occur in UTF-8, so the reply path has to cope with text that is
    // not valid UTF-8.
    call.responder.resolve(std::string("a\xff\xfe"));
  } else if (call.command == "ticks") {
    auto channel = tw::shell::arg<tw::shell::Channel>(call, "onEvent");
    if (!channel) {
      call.responder.reject(channel.error());
      return true;
    }
    // Unlike the probe plug-in, the three events are sent on the calling thread before the answer.
    for (int i = 0; i < 3; ++i) channel->send(Json{{"n", i}});
    call.responder.resolve(3);
  } else if (call.command == "later") {
    // The responder is copied into a detached thread and answers 50 ms later, after the handler
    // has already returned true.
    std::thread([r = call.responder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r.resolve("later");
    }).detach();
  } else {
    return false;
  }
  return true;
}

// The flush makes each event line reach a reading process at once, even when stdout is a pipe and
// so block-buffered.
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string frontend = "http://localhost:8100/";
  std::string title = "tw-shell-test";
  std::string fail_setup;
  bool failing_plugin = false;
  std::vector<std::pair<std::string, std::string>> windows;
  std::vector<std::string> ours;
  // Every option takes a value, so the loop runs only while a value follows. The exception is
  // --failing-plugin, which has no value and may be the last argument. For example, "prog
  // --failing-plugin" has argc 2, and the strcmp lets i = 1 through.
  for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--failing-plugin") == 0); ++i) {
    std::string opt = argv[i];
    if (opt == "--failing-plugin") {
      failing_plugin = true;
      continue;
    }
    // This consumes the value. An unrecognised option silently drops its value.
    std::string val = argv[++i];
    if (opt == "--frontend") frontend = val;
    else if (opt == "--title") title = val;
    else if (opt == "--fail-setup") fail_setup = val;
    else if (opt == "--ours") ours.push_back(val);
    else if (opt == "--window") {
      // Without '=', eq is npos, so the label is the whole value, and eq + 1 wraps to 0, making
      // the url the whole value too.
      auto eq = val.find('=');
      windows.emplace_back(val.substr(0, eq), val.substr(eq + 1));
    }
  }

  // This grants only the listed plug-in commands, for local pages in every window. cfg lives until
  // main returns because the configuration spans point into it.
  tw::shell::testing::TestConfig cfg(
      frontend, {"plugin:window|title", "plugin:window|inner_size", "plugin:webview|webview_size",
                 "plugin:webview|webview_position", "plugin:app|version", "plugin:menu|new",
                 "plugin:probe|ticks", "plugin:probe|origin", "plugin:event|listen", "plugin:event|emit", "plugin:path|join"});
  tw::shell::Builder builder;
  // Without --ours, no own_pages rule is given, and the header says every page then counts as the
  // program's own.
  if (!ours.empty())
    builder.own_pages([ours](tw::shell::App&, std::string_view address) {
      auto a = tw::shell::parse_page_address(address);
      if (!a) return false;
      for (const auto& o : ours) {
        auto b = tw::shell::parse_page_address(o);
        // A page matches an --ours origin when scheme, host and port all match, and the path is
        // ignored. An address that does not parse is never ours.
        if (b && a->scheme == b->scheme && a->host == b->host && a->port == b->port) return true;
      }
      return false;
    });
  builder.plugin(std::make_unique<ProbePlugin>(failing_plugin))
      .invoke_handler(handle)
      .setup([&](tw::shell::App& app) -> Status {
        // A non-empty --fail-setup message becomes setup's error, letting a test exercise the
        // failure path.
        if (!fail_setup.empty()) return tw::err(fail_setup);
        // This checks both the result and the value inside it before reading the monitor.
        if (auto m = app.primary_monitor(); m && *m)
          std::fprintf(stderr, "monitor %gx%g scale %g\n", (*m)->work_width, (*m)->work_height, (*m)->scale);
        for (const auto& [label, url] : windows) {
          tw::shell::WindowSpec spec;
          spec.label = label;
          spec.url = url;
          spec.title = title + " " + label;
          spec.width = 640;
          spec.height = 480;
          spec.min_width = 320;
          spec.min_height = 240;
          // The first window that fails to open ends setup with its status, and windows created
          // before it are not undone.
          if (Status s = app.create_window(spec); !s) return s;
        }
        return {};
      });
  auto app = builder.build(cfg.get());
  if (!app) {
    std::printf("build failed: %s\n", app.error().c_str());
    // The distinct exit code 101 lets a test tell a failed build from the program's own exit.
    return 101;
  }
  (*app)->run([](tw::shell::App&, tw::shell::RunEvent e) {
    switch (e) {
      case tw::shell::RunEvent::Ready: say("event Ready"); break;
      case tw::shell::RunEvent::ExitRequested: say("event ExitRequested"); break;
      case tw::shell::RunEvent::Exit: say("event Exit"); break;
    }
  });
}
