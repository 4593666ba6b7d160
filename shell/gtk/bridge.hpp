// The command bridge on WebKitGTK.
//
// One path for every call. The page API (window.desktop) lives in the page's
// own world and holds no route to native code; it hands each call as a DOM
// event with a string detail to a relay that runs in a script world of the
// bridge's own in every frame. Only that world has the script message
// handler, so page script cannot reach it, and the relay adds the frame's
// origin as its world sees it, which page script cannot alter ("null" for
// opaque frames). No URI scheme is registered: nothing a page requests can
// reach the engine's request-body path, and a page's fetch of an unknown
// scheme simply fails.
//
// Bounds, each before the next step: the relay refuses a call larger than
// json::kMaxBytes before forwarding it; here the text is bounded again by
// size, then by nesting depth, then parsed (json::read), and the refusals
// name the limit.
//
// Channels. A channel is open once an admitted call carrying it has been
// dispatched; it belongs to the web view and origin of that call, at most
// kMaxChannels of them per web view and origin. The page pulls a channel's
// messages with a fetch that is held until there is something to deliver;
// a held fetch is released when answered, replaced by the channel's next
// fetch, when the channel is closed, when its page navigates, or after
// kHeldFetchTimeout with nothing to deliver. A fetch for a channel that is
// not open is refused at once. Each message carries its place in the
// channel's sequence, and a call's answer carries, for each of its channels,
// the last place sent before the handler answered: the page settles the call
// only once those messages have been handed to onmessage.
//
// Main thread only, except where noted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/invoke.hpp"

namespace tw::shell {

// The page API's message that closes one of its channels; handled by the
// bridge itself, like the channel fetch.
inline constexpr std::string_view kChannelCloseCommand = "plugin:__channel__|close";
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::chrono::seconds kHeldFetchTimeout{30};

class Bridge {
 public:
  // Receives every call that passed the bridge's bounds; must answer through
  // call.responder.
  using Dispatch = std::function<void(Invoke& call)>;

  // A plug-in's part of the page API (Plugin::page_script).
  struct PageApiPart {
    std::string name;
    std::string_view script;
  };

  // `context` is not owned and must outlive the bridge; so must the parts'
  // scripts.
  Bridge(WebKitWebContext* context, Dispatch dispatch, const std::vector<PageApiPart>& parts);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // A new web view on the bridge's context with the page API and the relay in
  // every frame, taking calls. Its resources and channels are dropped
  // whenever it commits a new page; `on_new_page` is told then. The view is
  // a floating GTK widget for the caller to place.
  WebKitWebView* create_view(std::string window_label, std::string webview_label, std::function<void()> on_new_page);
  // The web view is going away: held channel fetches are released.
  void detach(WebKitWebView* view);

  struct Page;
  class Reply;
  struct CallMessage;

 private:
  // A call's way through the bridge, in stages: read and bounded, then the
  // bridge's own channel commands or a call for the dispatcher.
  void handle_message(const std::shared_ptr<Page>& page, JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_channel_command(Page& page, const CallMessage& call, std::shared_ptr<Reply> out);
  Invoke make_invoke(const std::shared_ptr<Page>& page, CallMessage message, std::shared_ptr<Reply> out);

  WebKitWebContext* context_;
  std::string page_script_;
  std::string relay_script_;
  Dispatch dispatch_;
  std::map<WebKitWebView*, std::shared_ptr<Page>> pages_;
};

}  // namespace tw::shell
