// The window shell's application: builder, managed state, run events, the
// monitor query and window creation. The GTK/WebKitGTK backend lives in
// app_gtk.cpp; a Cocoa/WKWebView backend would implement the same interface.
//
// Threads: everything here is called on the main thread, except state<T>()
// which is safe from any thread once the application is built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "base/result.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"

namespace tw::shell {

enum class RunEvent {
  Ready,          // the loop runs; delivered after the start-up hook succeeded
  ExitRequested,  // the last window was closed; never vetoed
  Exit,           // the loop is ending; delivered exactly once
};

// The primary monitor's work area in physical pixels, and its scale factor.
struct Monitor {
  double work_width = 0;
  double work_height = 0;
  double scale = 1;
};

struct WindowSpec {
  std::string label;
  std::string url;  // an external address
  std::string title;
  double width = 800;  // inner size, logical units
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
  bool centered = true;
};

// Managed state by type: one value per type, owned for the rest of the process.
class StateMap {
 public:
  template <class T>
  void put(std::unique_ptr<T> value) {
    items_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(value));
  }
  // nullptr when no value of that type was registered.
  template <class T>
  T* get() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

class App {
 public:
  virtual ~App() = default;

  template <class T>
  T* state() const {
    return states().template get<T>();
  }

  // No monitor is not an error: the answer is then an empty optional.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // Creates and shows a window with a web view at spec.url. Error: the
  // shell's text. The window's main frame shows only the program's own pages
  // (Builder::own_pages, navigation_rule.hpp), it never opens a further
  // window, and when its web process ends it brings its page back
  // (page_recovery.hpp).
  virtual Status create_window(const WindowSpec& spec) = 0;

  // Starts the web engine for the window `label` before create_window is
  // called for it, so that the engine's processes start and initialise while
  // the caller blocks the main thread on something else (the start-up hook's
  // readiness wait). The web view is made now exactly as create_window would
  // make it, kept hidden, and its web process is started (no page is
  // loaded); create_window with this label then takes it, and its page runs
  // in the web process started here. A prepared view that no window has
  // taken when the start-up hook returns, or when it fails, is destroyed
  // then, with its web process.
  // Main thread. Never fails: a backend that cannot prepare leaves it to
  // create_window (the default does nothing). Nothing happens when a window
  // or a prepared view with this label exists already.
  virtual void prepare_window(std::string_view label) { (void)label; }

  // Brings the window `label` to the front (shows it, deiconifies it and
  // asks for the focus, as far as the desktop lets a program do so). Main
  // thread. `activation_token` is the token a launcher gave another process
  // (XDG activation token or startup-notification id), or empty; the desktop
  // may grant the focus only with it. Error: no window has that label.
  virtual Status present_window(std::string_view label, const std::string& activation_token) = 0;

  // Runs the event loop on the main thread with the run-event callback and
  // ends the process: with 0 after the Exit event, or, when the start-up hook
  // fails, with status 1 after writing "Failed to setup app: error
  // encountered during setup hook: {message}" (no Exit event then).
  [[noreturn]] virtual void run(std::function<void(App&, RunEvent)> on_event) = 0;

 protected:
  virtual const StateMap& states() const = 0;
};

// The program's command handler: returns false for a name it does not know,
// and then the bridge answers with its command-not-found error.
using CommandHandler = std::function<bool(App&, Invoke&)>;
using SetupHook = std::function<Status(App&)>;
// Whether an address (an origin such as "http://127.0.0.1:8100", or a whole
// address) is one of the program's own pages. The shell asks it on the main
// thread, on page calls and main-frame navigations, so it must be quick and
// must not wait on anything a page call could hold. Without a rule every
// page counts as the program's own.
using OwnPages = std::function<bool(App&, std::string_view address)>;

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  template <class T>
  Builder& manage(std::unique_ptr<T> value) {
    states_.put(std::move(value));
    return *this;
  }
  Builder& invoke_handler(CommandHandler h) {
    handler_ = std::move(h);
    return *this;
  }
  Builder& setup(SetupHook h) {
    setup_ = std::move(h);
    return *this;
  }
  Builder& own_pages(OwnPages rule) {
    own_pages_ = std::move(rule);
    return *this;
  }

  // Initialises the toolkit (an error when there is no display), installs the
  // built-in plug-ins and the standard menu, and initialises every plug-in
  // with its configuration section. Consumes the builder's registrations.
  Result<std::unique_ptr<App>> build(const config::Config& config);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  StateMap states_;
  CommandHandler handler_;
  SetupHook setup_;
  OwnPages own_pages_;
};

}  // namespace tw::shell
