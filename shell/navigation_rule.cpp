#include "shell/navigation_rule.hpp"

#include "shell/access.hpp"

namespace tw::shell {

bool is_web_address(std::string_view address) {
  if (address.empty() || address.size() > kMaxBrowserAddress) return false;
  // The access rules' reading of an address refuses what no browser would
  // hand over (spaces, control bytes, backslashes), which is exactly what
  // must not reach another program's command line either.
  auto parsed = parse_page_address(address);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

Verdict decide_main_frame(std::string_view address, bool ours, bool user_gesture) {
  if (ours) return Verdict::Show;
  return user_gesture && is_web_address(address) ? Verdict::OpenInBrowser : Verdict::Stop;
}

Verdict decide_new_window(std::string_view address, bool user_gesture) {
  return user_gesture && is_web_address(address) ? Verdict::OpenInBrowser : Verdict::Stop;
}

}  // namespace tw::shell
