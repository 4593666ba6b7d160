/*
 * Builds the page API's "window" and "webview" command tables, which answer queries about the
 * native GTK windows held in a WindowRegistry. Most window commands go through `target`: they take
 * an optional "label" argument, fall back to the calling window's label, and then run a query on
 * the NativeWindow that label names. Sizes and positions come from GTK in logical pixels and are
 * multiplied by the integer scale factor, so the page sees physical pixels. Monitor commands read
 * the default GDK display. Both tables hold the registry by reference, so it must outlive them.
 */
#include <cmath>

#include "shell/args.hpp"
#include "shell/builtins.hpp"
#include "shell/gtk/windows.hpp"

namespace tw::shell {

namespace {

// Sizes and positions are reported in physical pixels, as the monitor query
// reports its work area.
Json size_json(double w, double h) {
  Json j = Json::object();
  // std::lround rounds halves away from zero, so 1280.5 becomes 1281; the values passed in here
  // are integer products, so in practice the rounding changes nothing.
  j["width"] = std::lround(w);
  j["height"] = std::lround(h);
  return j;
}

Json point_json(double x, double y) {
  Json j = Json::object();
  j["x"] = std::lround(x);
  j["y"] = std::lround(y);
  return j;
}

// A null monitor becomes JSON null, and callers hand that straight back as the answer; with scale
// 2, a geometry of 1920x1080 at 0,0 is reported as 3840x2160.
Json monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  Json j = Json::object();
  const char* model = gdk_monitor_get_model(m);
  // GDK may have no model string, and then the name is null rather than an empty string.
  j["name"] = model ? Json(model) : Json(nullptr);
  j["size"] = size_json(geo.width * scale, geo.height * scale);
  j["position"] = point_json(geo.x * scale, geo.y * scale);
  Json area = Json::object();
  area["position"] = point_json(work.x * scale, work.y * scale);
  area["size"] = size_json(work.width * scale, work.height * scale);
  j["workArea"] = area;
  // GDK's scale is an integer, but it is sent as a double, so the page always receives a number
  // such as 2.0.
  j["scaleFactor"] = static_cast<double>(scale);
  return j;
}

Result<const NativeWindow*> target(const WindowRegistry& windows, const Invoke& call) {
  // A label argument that cannot be read gives its argument error, and no lookup takes place.
  auto label = optional_arg<std::string>(call, "label");
  if (!label) return std::move(label).take_error();
  std::string l = label->value_or(call.window_label);
  const NativeWindow* w = windows.find(l);
  // The error names the label that was looked up, which may be the caller's own label when none
  // was given.
  if (w == nullptr) return err("window " + l + " not found");
  return w;
}

using WindowQuery = std::function<Json(const NativeWindow&)>;

TablePlugin::Command on_window(const WindowRegistry& windows, WindowQuery q) {
  // Only a reference to the registry is captured, so the registry is searched again on each call
  // rather than once.
  return [&windows, q = std::move(q)](Invoke& call) -> Result<Json> {
    auto w = target(windows, call);
    if (!w) return std::move(w).take_error();
    return q(**w);
  };
}

bool has_state(const NativeWindow& w, GdkWindowState bit) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  // A window that is not yet realized has no GdkWindow, so every state bit then reads as false.
  return gw != nullptr && (gdk_window_get_state(gw) & bit) != 0;
}

int scale_of(const NativeWindow& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

// The window with its decorations, in logical pixels; empty before it is shown.
GdkRectangle frame_of(const NativeWindow& w) {
  GdkRectangle r{};
  // Without a GdkWindow the rectangle stays all zero, so outer_size and outer_position report 0
  // until the window is shown.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window))) gdk_window_get_frame_extents(gw, &r);
  return r;
}

}  // namespace

std::unique_ptr<Plugin> make_window_plugin(const WindowRegistry& windows) {
  auto p = std::make_unique<TablePlugin>("window");
  auto& ws = windows;
  p->add("get_all_windows",
         [&ws](Invoke&) -> Result<Json> {
           Json labels = Json::array();
           // Labels come in whatever order ws.all() yields them.
           for (const auto* w : ws.all()) labels.push_back(w->label);
           return labels;
         })
      .add("title", on_window(ws, [](const NativeWindow& w) {
             const char* t = gtk_window_get_title(w.window);
             return Json(t ? t : "");
           }))
      .add("scale_factor",
           on_window(ws, [](const NativeWindow& w) { return Json(static_cast<double>(scale_of(w))); }))
      .add("inner_size", on_window(ws, [](const NativeWindow& w) {
             int width = 0, height = 0;
             gtk_window_get_size(w.window, &width, &height);
             // gtk_window_get_size gives the client area without decorations; at scale 2, 800x600
             // is reported as 1600x1200.
             return size_json(width * scale_of(w), height * scale_of(w));
           }))
      .add("outer_size", on_window(ws, [](const NativeWindow& w) {
             const GdkRectangle r = frame_of(w);
             return size_json(r.width * scale_of(w), r.height * scale_of(w));
           }))
      .add("inner_position", on_window(ws, [](const NativeWindow& w) {
             GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
             int x = 0, y = 0;
             // The origin is in root-window coordinates; an unrealized window keeps 0,0.
             if (gw) gdk_window_get_origin(gw, &x, &y);
             return point_json(x * scale_of(w), y * scale_of(w));
           }))
      .add("outer_position", on_window(ws, [](const NativeWindow& w) {
             const GdkRectangle r = frame_of(w);
             return point_json(r.x * scale_of(w), r.y * scale_of(w));
           }))
      .add("is_focused", on_window(ws, [](const NativeWindow& w) { return Json(bool(gtk_window_is_active(w.window))); }))
      .add("is_maximized",
           on_window(ws, [](const NativeWindow& w) { return Json(bool(gtk_window_is_maximized(w.window))); }))
      .add("is_minimized",
           on_window(ws, [](const NativeWindow& w) { return Json(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); }))
      .add("is_fullscreen",
           on_window(ws, [](const NativeWindow& w) { return Json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); }))
      .add("is_always_on_top",
           on_window(ws, [](const NativeWindow& w) { return Json(has_state(w, GDK_WINDOW_STATE_ABOVE)); }))
      .add("is_visible",
           on_window(ws, [](const NativeWindow& w) { return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w.window)))); }))
      .add("is_resizable",
           on_window(ws, [](const NativeWindow& w) { return Json(bool(gtk_window_get_resizable(w.window))); }))
      .add("is_maximizable",
           on_window(ws, [](const NativeWindow& w) { return Json(bool(gtk_window_get_resizable(w.window))); }))
      .add("is_minimizable", on_window(ws, [](const NativeWindow&) { return Json(true); }))
      .add("is_decorated",
           on_window(ws, [](const NativeWindow& w) { return Json(bool(gtk_window_get_decorated(w.window))); }))
      .add("is_closable",
           on_window(ws, [](const NativeWindow& w) { return Json(bool(gtk_window_get_deletable(w.window))); }))
      .add("is_enabled",
           on_window(ws, [](const NativeWindow& w) { return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w.window)))); }))
      .add("theme", on_window(ws, [](const NativeWindow&) {
             gboolean dark = FALSE;
             // This reads the process-wide GTK setting, so every window gets the same answer, but
             // the label must still name an existing window.
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
             return Json(dark ? "dark" : "light");
           }))
      .add("internal_toggle_maximize", on_window(ws, [](const NativeWindow& w) {
             // A window that cannot be resized is left as it is, and the call still answers null
             // without an error.
             if (gtk_window_get_resizable(w.window)) {
               if (gtk_window_is_maximized(w.window))
                 gtk_window_unmaximize(w.window);
               else
                 gtk_window_maximize(w.window);
             }
             return Json(nullptr);
           }))
      .add("current_monitor", on_window(ws, [](const NativeWindow& w) {
             GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
             // Before the window is realized, no monitor can be found for it, and the answer is
             // null.
             if (gw == nullptr) return Json(nullptr);
             return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw));
           }))
      .add("primary_monitor",
           [](Invoke&) -> Result<Json> { return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default())); })
      .add("available_monitors",
           [](Invoke&) -> Result<Json> {
             GdkDisplay* d = gdk_display_get_default();
             Json all = Json::array();
             // Monitors are listed in display index order, each in the same form as
             // primary_monitor.
             for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) all.push_back(monitor_json(gdk_display_get_monitor(d, i)));
             return all;
           })
      .add("monitor_from_point",
           [](Invoke& call) -> Result<Json> {
             auto x = arg<double>(call, "x");
             if (!x) return std::move(x).take_error();
             auto y = arg<double>(call, "y");
             // Both coordinates are required; a missing x stops the call before y is even read.
             if (!y) return std::move(y).take_error();
             GdkDisplay* d = gdk_display_get_default();
             for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
               GdkMonitor* m = gdk_display_get_monitor(d, i);
               GdkRectangle g{};
               gdk_monitor_get_geometry(m, &g);
               const int s = gdk_monitor_get_scale_factor(m);
               // Each monitor's logical geometry is scaled to physical pixels and tested half-open
               // on the right and bottom edges, and the first match wins. With one 1920-wide
               // monitor at scale 1, x=1919 matches and x=1920 does not.
               if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s)
                 return monitor_json(m);
             }
             // A point outside every monitor gives null, not an error.
             return Json(nullptr);
           })
      .add("cursor_position", [](Invoke&) -> Result<Json> {
        GdkDisplay* d = gdk_display_get_default();
        GdkSeat* seat = gdk_display_get_default_seat(d);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // With no default seat or no pointer device, an error is returned instead of a position.
        if (pointer == nullptr) return err("no pointer device");
        int x = 0, y = 0;
        GdkScreen* screen = nullptr;
        gdk_device_get_position(pointer, &screen, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
        // The pointer position is in logical pixels and is scaled by the monitor under it; with no
        // monitor there, a scale of 1 is used.
        const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
        return point_json(x * s, y * s);
      });
  return p;
}

std::unique_ptr<Plugin> make_webview_plugin(const WindowRegistry& windows) {
  auto p = std::make_unique<TablePlugin>("webview");
  auto& ws = windows;
  // The web view's place and size inside its window, in physical pixels.
  auto view_area = [&ws](const Invoke& call) -> Result<GdkRectangle> {
    auto w = target(ws, call);
    if (!w) return std::move(w).take_error();
    GtkAllocation a{};
    // The allocation is the view's place relative to its window, in logical pixels, and the
    // window's scale turns it into physical pixels.
    gtk_widget_get_allocation(GTK_WIDGET((*w)->view), &a);
    const int s = scale_of(**w);
    return GdkRectangle{a.x * s, a.y * s, a.width * s, a.height * s};
  };
  p->add("get_all_webviews",
         [&ws](Invoke&) -> Result<Json> {
           Json all = Json::array();
           for (const auto* w : ws.all()) {
             Json v = Json::object();
             v["windowLabel"] = w->label;
             // Each registered window contributes one entry, and its web view is reported under
             // the window's own label.
             v["label"] = w->label;
             all.push_back(v);
           }
           return all;
         })
      .add("webview_position",
           [view_area](Invoke& call) -> Result<Json> {
             auto r = view_area(call);
             // Errors from resolving the target window pass through unchanged.
             if (!r) return std::move(r).take_error();
             return point_json(r->x, r->y);
           })
      .add("webview_size",
           [view_area](Invoke& call) -> Result<Json> {
             auto r = view_area(call);
             if (!r) return std::move(r).take_error();
             return size_json(r->width, r->height);
           })
      .unavailable("internal_toggle_devtools");
  return p;
}

}  // namespace tw::shell
