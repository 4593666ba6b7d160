// The application on GTK 3 + WebKitGTK 4.1.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "base/diagnostics.hpp"
#include "shell/app.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/builtins.hpp"
#include "shell/default_browser.hpp"
#include "shell/dispatch.hpp"
#include "shell/event_bus.hpp"
#include "shell/main_thread.hpp"
#include "shell/gtk/page_keeper.hpp"
#include "shell/gtk/windows.hpp"
#include "shell/gtk/web_sandbox.hpp"

namespace tw::shell {

namespace {

class GtkApp final : public App, public WindowRegistry {
 public:
  GtkApp(const config::Config& config, StateMap states, CommandHandler handler, SetupHook setup, OwnPages own_pages)
      : config_(config),
        states_(std::move(states)),
        dispatcher_(&config_, std::move(handler)),
        setup_(std::move(setup)),
        own_pages_(std::move(own_pages)) {}

  ~GtkApp() override {
    drop_prepared();
    bridge_.reset();
    if (context_) g_object_unref(context_);
  }

  Status init(std::vector<std::unique_ptr<Plugin>> registered) {
    context_ = webkit_web_context_new();
    dispatcher_.set_own_pages(own_pages_);
    // Web content runs confined wherever the system allows it; where it does
    // not, the page is still shown, and standard error says why.
    if (const WebSandbox sandbox = decide_web_sandbox(); sandbox.enable)
      webkit_web_context_set_sandbox_enabled(context_, TRUE);
    else
      stderr_line(sandbox_off_line(sandbox));

    plugins_.push_back(make_app_plugin(config_, std::nullopt));
    plugins_.push_back(make_event_plugin(bus_));
    plugins_.push_back(make_path_plugin());
    plugins_.push_back(make_resources_plugin());
    plugins_.push_back(make_window_plugin(*this));
    plugins_.push_back(make_webview_plugin(*this));
    for (const char* group : {"menu", "tray", "image"}) plugins_.push_back(make_unavailable_plugin(group));
    // Registered plug-ins come last, so one may replace a built-in group.
    for (auto& p : registered) plugins_.push_back(std::move(p));

    PluginContext ctx;
    ctx.config = &config_;
    ctx.run_on_main_sync = [](std::function<void()> task) { run_on_main_sync(std::move(task)); };
    for (auto& p : plugins_) {
      const std::string name = p->name();
      std::string_view text = config_.plugin_json(name);
      Json section = nullptr;
      if (!text.empty()) {
        section = Json::parse(text, nullptr, false);
        if (section.is_discarded()) return err("the configuration of plugin " + name + " is not valid JSON");
      }
      Status s = p->initialize(ctx, section);
      if (!s) return err("plugin " + name + " failed to initialize: " + s.error());
      dispatcher_.add_plugin(p.get());
    }
    // The page API is complete once every plug-in has given its part.
    std::vector<Bridge::PageApiPart> parts;
    for (const auto& p : plugins_)
      if (const std::string_view script = p->page_script(); !script.empty()) parts.push_back({p->name(), script});
    bridge_ = std::make_unique<Bridge>(
        context_, [this](Invoke& call) { dispatcher_.dispatch(*this, call); }, parts);

    set_default_icon();
    build_menu_model();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &GtkApp::on_signal, this);
    return {};
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return err("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (m == nullptr) return std::optional<Monitor>{};
    GdkRectangle work{};
    gdk_monitor_get_workarea(m, &work);
    const int scale = gdk_monitor_get_scale_factor(m);
    Monitor out;
    out.work_width = static_cast<double>(work.width) * scale;
    out.work_height = static_cast<double>(work.height) * scale;
    out.scale = scale;
    return std::optional<Monitor>(out);
  }

  Status create_window(const WindowSpec& spec) override {
    if (windows_.contains(spec.label)) return err("a window with label `" + spec.label + "` already exists");
    GError* error = nullptr;
    GUri* uri = g_uri_parse(spec.url.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
      std::string msg = "invalid url " + spec.url + ": " + (error ? error->message : "unknown error");
      g_clear_error(&error);
      return err(msg);
    }
    g_uri_unref(uri);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(std::ceil(spec.min_width));
      hints.min_height = static_cast<int>(std::ceil(spec.min_height));
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    if (spec.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    const std::string label = spec.label;
    // Holds a reference of its own until the window does.
    GtkWidget* view = GTK_WIDGET(take_prepared(label));
    if (view == nullptr) view = GTK_WIDGET(g_object_ref_sink(make_view(label)));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), make_menu_bar(GTK_WINDOW(window)), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_object_unref(view);

    NativeWindow& w = windows_[spec.label];
    w.label = spec.label;
    w.window = GTK_WINDOW(window);
    w.view = WEBKIT_WEB_VIEW(view);
    g_object_set_data_full(G_OBJECT(window), "tw-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                       static_cast<GtkApp*>(self)->on_window_destroyed(
                           static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tw-label")));
                     }),
                     this);

    keep_page(
        w.view, spec.url, [this](std::string_view address) { return !own_pages_ || own_pages_(*this, address); },
        [](std::string_view address) {
          Status opened = open_in_default_browser(address);
          if (!opened) stderr_line(opened.error());
        });
    webkit_web_view_load_uri(w.view, spec.url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    return {};
  }

  void prepare_window(std::string_view label) override {
    if (prepared_ || windows_.contains(label)) return;
    const std::string name(label);
    auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(make_view(name)));
    // A view gets its web process only when it is asked for something; a
    // script is the least: unlike a blank first load it commits no page, so
    // the window's first navigation is still the view's first, and it stays
    // in this process (the engine swaps processes only after a committed
    // load). The process starts and initialises on its own while the main
    // thread is blocked; whatever it says back waits for the loop.
    webkit_web_view_evaluate_javascript(view, "0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    prepared_ = Prepared{name, view};
  }

  Status present_window(std::string_view label, const std::string& activation_token) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return err("no window labelled `" + std::string(label) + "`");
    GtkWindow* window = it->second.window;
    // The token must be on the window before it is presented: on Wayland it
    // is the activation token, on X11 the startup id whose time stamp lets
    // the window manager grant the focus.
    if (!activation_token.empty()) gtk_window_set_startup_id(window, activation_token.c_str());
    gtk_window_present(window);
    // Out to the display server now, not at the loop's next flush, so the
    // window is up by the time the other start is told so.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window)));
    return {};
  }

  [[noreturn]] void run(std::function<void(App&, RunEvent)> on_event) override {
    on_event_ = std::move(on_event);
    post_to_main([this] { start(); });
    gtk_main();
    // The loop ends only through begin_exit(), after the Exit event.
    std::vector<GtkWidget*> left;
    for (auto& [label, w] : windows_) left.push_back(GTK_WIDGET(w.window));
    for (GtkWidget* w : left) gtk_widget_destroy(w);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(0);
  }

  // WindowRegistry
  const NativeWindow* find(std::string_view label) const override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }
  std::vector<const NativeWindow*> all() const override {
    std::vector<const NativeWindow*> out;
    for (const auto& [label, w] : windows_) out.push_back(&w);
    return out;
  }

 protected:
  const StateMap& states() const override { return states_; }

 private:
  void start() {
    if (exiting_) return;
    if (setup_) {
      Status s = setup_(*this);
      drop_prepared();
      if (!s) {
        stderr_line("Failed to setup app: error encountered during setup hook: " + s.error());
        std::fflush(stdout);
        // No Exit event and none of the program's clean-up on this path.
        ::_exit(1);
      }
    }
    if (exiting_) return;
    deliver(RunEvent::Ready);
  }

  // Every window's web view comes from here, so a prepared one is the same.
  WebKitWebView* make_view(const std::string& label) {
    return bridge_->create_view(label, label, [this, label] { bus_.drop_webview(label); });
  }

  // The prepared view for `label` with its reference, or nullptr.
  WebKitWebView* take_prepared(std::string_view label) {
    if (!prepared_ || prepared_->label != label) return nullptr;
    WebKitWebView* view = prepared_->view;
    prepared_.reset();
    return view;
  }

  // A prepared view that no window took. Its web process is ended here and
  // now rather than left to the engine: a failed start exits right after,
  // and a start that made no window leaves no web process behind.
  void drop_prepared() {
    if (!prepared_) return;
    WebKitWebView* view = prepared_->view;
    prepared_.reset();
    webkit_web_view_terminate_web_process(view);
    bridge_->detach(view);
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
  }

  void deliver(RunEvent e) {
    if (on_event_) on_event_(*this, e);
  }

  // Every way out (Quit, a termination signal, the last window closed) ends
  // here, so Exit is delivered exactly once.
  void begin_exit() {
    if (exiting_) return;
    exiting_ = true;
    deliver(RunEvent::Exit);
    gtk_main_quit();
  }

  void on_window_destroyed(const char* label) {
    auto it = windows_.find(std::string_view(label ? label : ""));
    if (it == windows_.end()) return;
    bridge_->detach(it->second.view);
    bus_.drop_webview(it->first);
    windows_.erase(it);
    if (windows_.empty() && !exiting_) {
      // The program may look but not veto: the request always proceeds.
      deliver(RunEvent::ExitRequested);
      begin_exit();
    }
  }

  static gboolean on_signal(gpointer self) {
    static_cast<GtkApp*>(self)->begin_exit();
    return G_SOURCE_CONTINUE;
  }

  void set_default_icon() {
    const auto& icon = config_.default_icon;
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
      return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  void build_menu_model() {
    app_name_ = std::string(config_.product_name.empty() ? config_.package.name : config_.product_name);
    if (app_name_.empty()) app_name_ = "Application";
  }

  // The standard application menu: the application's name with Quit
  // (Ctrl+Q). GTK has no global menu bar, so every window carries it.
  GtkWidget* make_menu_bar(GtkWindow* window) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* app_item = gtk_menu_item_new_with_label(app_name_.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    GtkWidget* quit = gtk_menu_item_new_with_mnemonic("_Quit");
    gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<GtkApp*>(self)->begin_exit();
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(app_item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), app_item);
    g_object_unref(accel);
    return bar;
  }

  config::Config config_;
  StateMap states_;
  Dispatcher dispatcher_;
  SetupHook setup_;
  OwnPages own_pages_;
  EventBus bus_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  WebKitWebContext* context_ = nullptr;
  // The view prepare_window made, never shown, with a reference of ours,
  // until create_window takes it or the start-up hook has returned.
  struct Prepared {
    std::string label;
    WebKitWebView* view = nullptr;
  };
  std::optional<Prepared> prepared_;
  std::unique_ptr<Bridge> bridge_;
  std::map<std::string, NativeWindow, std::less<>> windows_;
  std::function<void(App&, RunEvent)> on_event_;
  std::string app_name_;
  bool exiting_ = false;
};

}  // namespace

Result<std::unique_ptr<App>> Builder::build(const config::Config& config) {
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot initialise GTK: no display could be opened");
  mark_main_thread();
  auto app = std::make_unique<GtkApp>(config, std::move(states_), std::move(handler_), std::move(setup_),
                                      std::move(own_pages_));
  states_ = StateMap();
  Status s = app->init(std::move(plugins_));
  plugins_.clear();
  if (!s) return std::move(s).take_error();
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace tw::shell
