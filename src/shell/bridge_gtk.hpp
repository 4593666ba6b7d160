// The command bridge on WebKitGTK. Plug-in calls travel as POST requests of
// the "ipc" URI scheme (ipc://localhost/<command>, JSON body): the engine
// puts the calling frame's origin in the Origin header, which page script
// cannot set, so the access decision rests on the frame that really made the
// call, iframes included. Answers: 200 with the JSON value, or 400 with the
// error as a JSON string.
//
// The program's own commands take no access decision (the program-command
// check is off), so they use the engine's faster script messages with reply
// instead. Those carry no origin: such calls reach the dispatcher with an
// empty origin, which counts as remote, so should the program-command check
// ever be switched on they would be refused rather than let through.
//
// Channel messages reach the page by pull: the page API keeps one pending
// request per channel (the channel-fetch command) that the bridge answers
// with every queued message, in order. A channel's messages are only handed
// to frames of the origin that created it.
//
// Main thread only, except where noted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/invoke.hpp"

namespace tw::shell {

inline constexpr std::string_view kIpcScheme = "ipc";

class Bridge {
 public:
  // Receives every admitted-or-not call; must answer through call.responder.
  using Dispatch = std::function<void(Invoke& call)>;

  // Registers the scheme on `context` (CORS-enabled and secure, so that
  // http and https pages alike may fetch it). `context` is not owned and
  // must outlive the bridge.
  Bridge(WebKitWebContext* context, Dispatch dispatch);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // A new web view on the bridge's context with the page API in every frame,
  // taking calls. Its resources and channels are dropped whenever it commits
  // a new page; `on_new_page` is told then. The view is a floating GTK
  // widget for the caller to place.
  WebKitWebView* create_view(std::string window_label, std::string webview_label, std::function<void()> on_new_page);
  // The web view is going away: pending channel fetches are failed.
  void detach(WebKitWebView* view);

  // Calls answered so far with a response (for tests and benchmarks).
  std::size_t answered() const { return answered_; }

  struct Page;

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void handle(WebKitURISchemeRequest* request);
  void handle_message(const std::shared_ptr<Page>& page, JSCValue* value, WebKitScriptMessageReply* reply);

  WebKitWebContext* context_;
  std::string script_;
  Dispatch dispatch_;
  std::map<WebKitWebView*, std::shared_ptr<Page>> pages_;
  std::size_t answered_ = 0;
};

}  // namespace tw::shell
