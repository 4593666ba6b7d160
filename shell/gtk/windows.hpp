// The application's windows as the GTK backend keeps them, and the window
// and webview plug-in groups that query them. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/plugin.hpp"

namespace tw::shell {

struct NativeWindow {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK; valid until its "destroy"
  WebKitWebView* view = nullptr;
};

class WindowRegistry {
 public:
  virtual ~WindowRegistry() = default;
  // nullptr when no window has that label.
  virtual const NativeWindow* find(std::string_view label) const = 0;
  // In label order.
  virtual std::vector<const NativeWindow*> all() const = 0;
};

// `windows` must outlive the plug-ins. Commands take an optional `label`
// and default to the calling window.
std::unique_ptr<Plugin> make_window_plugin(const WindowRegistry& windows);
std::unique_ptr<Plugin> make_webview_plugin(const WindowRegistry& windows);

}  // namespace tw::shell
