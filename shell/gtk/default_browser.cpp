#include "shell/default_browser.hpp"

#include <string>

#include <gio/gio.h>

#include "shell/navigation_rule.hpp"

namespace tw::shell {

Status open_in_default_browser(std::string_view address) {
  // Whatever the caller checked, only a web address may become another
  // program's argument.
  if (!is_web_address(address)) return err("only http and https addresses are opened in the default browser");
  const std::string uri(address);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string reason = error ? error->message : "no handler could be started";
    g_clear_error(&error);
    return err("Could not open " + uri + " in the default browser: " + reason);
  }
  return {};
}

}  // namespace tw::shell
