/*
 * Connects each web view's page to the command dispatcher by two routes: POST requests to the
 * bridge's URI scheme, and script messages with a reply on a per-view content manager. Every view
 * has a Page record holding its labels, its resource table and its channel queues, and a committed
 * load resets that record. Channel messages queue per (origin, id) and leave only when the page
 * long-polls with the channel-fetch command. Answers may come from any thread; they reach WebKit
 * only on the main thread, through post_to_main. The constructor must register the scheme and
 * build the script before create_view() uses them.
 */
#include "shell/bridge_gtk.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "shell/access.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_api.hpp"

namespace tw::shell {

namespace {

// A channel nobody fetches must not grow without bound; beyond this the
// oldest messages are dropped.
constexpr std::size_t kChannelQueueCap = 65536;

// The script-message handler that carries the program's own commands.
constexpr std::string_view kMessageHandler = "desktopCommand";

// Compact text on one line. The replace handler substitutes invalid UTF-8 instead of throwing, so
// a bad string in an answer cannot abort delivery.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One scheme request awaiting its answer. Owns a reference to the request;
// finishing and releasing happen on the main thread whichever thread drops
// the last owner. A request dropped unanswered is failed, so that the page
// never waits forever.
class PendingRequest {
 public:
  // Holding its own reference keeps the request alive after the scheme callback returns, for
  // answers that come later.
  PendingRequest(WebKitURISchemeRequest* request, std::string origin)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), origin_(std::move(origin)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  // The fields are copied into the lambda because this object no longer exists when a posted
  // release runs. Whichever thread drops the last owner, WebKit is only touched on the main
  // thread.
  ~PendingRequest() {
    WebKitURISchemeRequest* r = std::exchange(request_, nullptr);
    bool finished = finished_;
    std::string origin = origin_;
    auto release = [r, finished, origin] {
      if (!finished) finish_request(r, origin, 500, dump(Json("the command gave no answer")));
      g_object_unref(r);
    };
    if (on_main_thread())
      release();
    else
      post_to_main(release);
  }

  // Main thread. A second call is ignored.
  void finish(int status, const std::string& body) {
    if (finished_) return;
    finished_ = true;
    finish_request(request_, origin_, status, body);
  }

  // Status 500 with a JSON string body is what a request dropped unanswered receives. The local
  // references are released once the request has been finished with the response.
  static void finish_request(WebKitURISchemeRequest* r, const std::string& origin, int status,
                             const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Echoing the caller's origin (the engine's own Origin header, "null"
    // for opaque ones) lets exactly that frame read the answer.
    if (!origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    // These headers answer the preflight for a cross-origin POST with a JSON body. no-store keeps
    // any answer out of caches.
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(r, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

 private:
  WebKitURISchemeRequest* request_;
  std::string origin_;
  bool finished_ = false;  // main thread only
};

// A missing header gives an empty string. With an empty Origin, finish_request adds no
// Allow-Origin header.
std::string header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  if (h == nullptr) return {};
  const char* v = soup_message_headers_get_one(h, name);
  return v ? std::string(v) : std::string();
}

// Reads synchronously in 16 KiB chunks. End of stream (0) or an error (-1) stops the loop, and
// whatever was read so far is returned.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (in == nullptr) return body;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return body;
}

}  // namespace

// Shared between the main thread and channel sinks on any thread. The sinks hold it only weakly,
// so pages_ and calls in progress decide its lifetime.
struct Bridge::Page {
  WebKitWebView* view = nullptr;  // main thread only
  std::string window_label;
  std::string webview_label;
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  std::function<void()> on_new_page;
  gulong load_handler = 0;

  // Messages wait here until a fetch arrives; at most one fetch is held per channel. flush_posted
  // keeps a burst of sends from queuing more than one flush task.
  struct Queue {
    std::deque<Json> messages;
    std::shared_ptr<PendingRequest> fetch;
    bool flush_posted = false;
  };
  std::mutex mu;  // guards generation and channels
  // Raised by every reset. Sinks remember the value they were made with, and a mismatch drops
  // their messages, so a previous document's channels cannot reach the new one.
  std::uint64_t generation = 0;
  // Keyed by origin as well as id, so frames of different origins that use the same id do not
  // share a queue.
  std::map<std::pair<std::string, std::uint32_t>, Queue> channels;

  // Main thread. Answers the channel's pending fetch with every queued message.
  void flush(const std::pair<std::string, std::uint32_t>& key) {
    // finish() is called outside the lock because it calls into WebKit. With no fetch waiting, or
    // nothing queued, the call returns and the fetch stays parked. Example: three queued messages
    // produce one 200 answer holding a JSON array of three.
    std::shared_ptr<PendingRequest> fetch;
    Json batch = Json::array();
    {
      std::lock_guard lock(mu);
      auto it = channels.find(key);
      if (it == channels.end()) return;
      it->second.flush_posted = false;
      if (!it->second.fetch || it->second.messages.empty()) return;
      fetch = std::move(it->second.fetch);
      for (auto& m : it->second.messages) batch.push_back(std::move(m));
      it->second.messages.clear();
    }
    fetch->finish(200, dump(batch));
  }

  // Main thread. The page went away or was replaced: fail pending fetches.
  void reset() {
    // Fetches are gathered under the lock and failed with 410 outside it. Clearing the resources
    // drops every handle the old document held.
    std::vector<std::shared_ptr<PendingRequest>> fetches;
    {
      std::lock_guard lock(mu);
      ++generation;
      for (auto& [key, q] : channels)
        if (q.fetch) fetches.push_back(std::move(q.fetch));
      channels.clear();
    }
    for (auto& f : fetches) f->finish(410, dump(Json("the page has gone")));
    resources->clear();
  }
};

namespace {

// Any thread. The sink a call's channels send through.
Channel::Sink make_channel_sink(std::weak_ptr<Bridge::Page> weak, std::uint64_t generation, std::string origin) {
  // The page is held weakly so that a sink kept by a long-running command does not keep the page
  // alive. At 65536 queued messages the oldest is popped before each push, so the queue never
  // grows beyond that.
  return [weak = std::move(weak), generation, origin = std::move(origin)](std::uint32_t id, Json message) {
    auto page = weak.lock();
    if (!page) return;
    std::pair<std::string, std::uint32_t> key{origin, id};
    bool post = false;
    {
      std::lock_guard lock(page->mu);
      if (page->generation != generation) return;
      auto& q = page->channels[key];
      if (q.messages.size() >= kChannelQueueCap) q.messages.pop_front();
      q.messages.push_back(std::move(message));
      // A flush is posted only when a fetch is waiting and none is posted yet. Otherwise the next
      // fetch flushes in handle().
      if (q.fetch && !q.flush_posted) post = q.flush_posted = true;
    }
    if (post) post_to_main([weak, key] {
      if (auto p = weak.lock()) p->flush(key);
    });
  };
}

}  // namespace

Bridge::Bridge(WebKitWebContext* context, Dispatch dispatch) : context_(context), dispatch_(std::move(dispatch)) {
  const std::string scheme(kIpcScheme);
  // Registering the scheme as CORS-enabled lets pages of other origins fetch it, under the
  // Access-Control headers that finish_request sets.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Bridge::on_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  // The page API is a function body; the constants it needs come first, and
  // the whole runs in its own scope so the page sees only window.desktop.
  script_ = "(function () {\n\"use strict\";\nconst IPC_BASE = " + dump(Json(scheme + "://localhost/")) +
                       ";\nconst CHANNEL_FETCH = " + dump(Json(std::string(kChannelFetchCommand))) + ";\n" +
            "const MESSAGE_HANDLER = " + dump(Json(std::string(kMessageHandler))) + ";\n" +
            std::string(kPageApiScript) + "\n})();\n";
}

Bridge::~Bridge() {
  // The load handler was given a raw Page pointer, so it must be disconnected before the Page can
  // go. reset() answers fetches that are still waiting.
  for (auto& [view, page] : pages_) {
    if (page->load_handler) g_signal_handler_disconnect(view, page->load_handler);
    page->reset();
  }
}

WebKitWebView* Bridge::create_view(std::string window_label, std::string webview_label,
                                   std::function<void()> on_new_page) {
  // One content manager per view: its script messages then tell which view
  // sent them.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into every frame at document start, so the API exists before any page script runs.
  WebKitUserScript* user_script =
      webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it

  auto page = std::make_shared<Page>();
  page->view = view;
  page->window_label = std::move(window_label);
  page->webview_label = std::move(webview_label);
  page->on_new_page = std::move(on_new_page);
  // The handler's raw pointer stays valid because detach() and the destructor disconnect it before
  // dropping the Page. A commit means a new document: its channels and handles start empty, and
  // only then is on_new_page told.
  page->load_handler = g_signal_connect(view, "load-changed",
                                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                          if (event != WEBKIT_LOAD_COMMITTED) return;
                                          auto* p = static_cast<Page*>(data);
                                          p->reset();
                                          if (p->on_new_page) p->on_new_page();
                                        }),
                                        page.get());
  // Keeps only a weak reference to the page. The destroy notify frees the target when the signal
  // is disconnected or the content manager goes away.
  struct MessageTarget {
    Bridge* bridge;
    std::weak_ptr<Page> page;
  };
  auto target = std::make_unique<MessageTarget>(MessageTarget{this, page});
  g_signal_connect_data(
      content, ("script-message-with-reply-received::" + handler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
        auto* t = static_cast<MessageTarget*>(data);
        if (auto p = t->page.lock()) t->bridge->handle_message(p, value, reply);
        // TRUE marks the message handled; the reply lives on through the Reply object.
        return TRUE;
      }),
      target.release(), +[](gpointer data, GClosure*) { std::unique_ptr<MessageTarget>(static_cast<MessageTarget*>(data)); },
      GConnectFlags(0));
  pages_[view] = std::move(page);
  return view;
}

void Bridge::handle_message(const std::shared_ptr<Page>& page, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The page sends one JSON text {"cmd": name, "args": {...}} and gets back
  // one JSON text {"ok": bool, "value": answer}.
  struct Reply {
    Reply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
      WebKitScriptMessageReply* r = reply;
      JSCContext* c = context;
      bool answered = done;
      auto release = [r, c, answered] {
        if (!answered) send(r, c, false, Json("the command gave no answer"));
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
      };
      if (on_main_thread()) release();
      else post_to_main(release);
    }
    static void send(WebKitScriptMessageReply* r, JSCContext* c, bool ok, const Json& payload) {
      Json envelope = Json::object();
      envelope["ok"] = ok;
      envelope["value"] = payload;
      JSCValue* text = jsc_value_new_string(c, dump(envelope).c_str());
      webkit_script_message_reply_return_value(r, text);
      g_object_unref(text);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool done = false;  // main thread only
  };
  // Shared by the responder and this function. When the last copy goes, the destructor sends "no
  // answer" if nothing was sent.
  auto out = std::make_shared<Reply>(reply, jsc_value_get_context(value));

  // Parsing without exceptions yields a discarded value for bad text, and a non-string value stays
  // null. Both fail the check below.
  Json message = Json(nullptr);
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    // done is set first, so the destructor does not send a second reply.
    out->done = true;
    Reply::send(out->reply, out->context, false, Json("the call is not a command message"));
    return;
  }
  Invoke call;
  call.command = message["cmd"].get<std::string>();
  // A message without "args" gets an empty object, as an empty POST body does.
  call.args = message.contains("args") ? std::move(message["args"]) : Json::object();
  call.window_label = page->window_label;
  call.webview_label = page->webview_label;
  call.resources = page->resources;
  {
    std::lock_guard lock(page->mu);
    call.channel_sink = make_channel_sink(page, page->generation, call.origin);
  }
  call.responder = Responder([this, out](bool ok, Json payload) {
    auto deliver = [this, out, ok, payload = std::move(payload)] {
      // done makes a second answer a no-op, even when two answers were both posted before either
      // ran.
      if (out->done) return;
      out->done = true;
      Reply::send(out->reply, out->context, ok, payload);
      ++answered_;
    };
    if (on_main_thread()) deliver();
    else post_to_main(std::move(deliver));
  });
  dispatch_(call);
}

void Bridge::detach(WebKitWebView* view) {
  auto it = pages_.find(view);
  if (it == pages_.end()) return;
  g_signal_handler_disconnect(view, it->second->load_handler);
  it->second->reset();
  // A null view marks the record as detached. Erasing it drops the bridge's owner, and the channel
  // sinks, which hold the page only weakly, find nothing after that.
  it->second->view = nullptr;
  pages_.erase(it);
}

void Bridge::on_request(WebKitURISchemeRequest* request, gpointer self) { static_cast<Bridge*>(self)->handle(request); }

// The checks run in order: a preflight, then the method, the view, the command path, the body, and
// the channel fetch. Only then is the call dispatched; every rejection before that answers the
// request directly.
void Bridge::handle(WebKitURISchemeRequest* request) {
  const std::string origin = header(request, "Origin");
  auto pending = std::make_shared<PendingRequest>(request, origin);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view m = method ? method : "";
  // A CORS preflight gets 204 before any page lookup, since it carries no call.
  if (m == "OPTIONS") {
    pending->finish(204, "");
    return;
  }
  // Only a script's POST is a call: a navigation or an image to ipc:// is
  // not, and must not run anything.
  if (m != "POST") {
    pending->finish(405, dump(Json("calls must be made with POST")));
    return;
  }
  auto pit = pages_.find(webkit_uri_scheme_request_get_web_view(request));
  if (pit == pages_.end()) {
    pending->finish(400, dump(Json("this web view takes no calls")));
    return;
  }
  std::shared_ptr<Page> page = pit->second;

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path ? raw_path : "";
  // After the leading slash is stripped, "plugin%3Aupdater%7Ccheck" decodes to
  // "plugin:updater|check". g_uri_unescape_string returns null for, e.g., a malformed escape such
  // as "%zz".
  if (path.starts_with('/')) path.remove_prefix(1);
  gchar* decoded = g_uri_unescape_string(std::string(path).c_str(), nullptr);
  if (decoded == nullptr) {
    pending->finish(400, dump(Json("the command name is not a valid URL path")));
    return;
  }
  std::string command(decoded);
  g_free(decoded);

  Json args = Json::object();
  std::string body = read_body(request);
  // An empty body means no arguments: an empty object.
  if (!body.empty()) {
    args = Json::parse(body, nullptr, false);
    if (args.is_discarded()) {
      pending->finish(400, dump(Json("invalid args for command " + command + ": the arguments are not JSON")));
      return;
    }
  }

  if (command == kChannelFetchCommand) {
    // The id must be an unsigned JSON integer that fits 32 bits: 4294967296 is refused, and so is
    // -1, which is not unsigned.
    if (!args.is_object() || !args.contains("id") || !args["id"].is_number_unsigned() ||
        args["id"].get<std::uint64_t>() > UINT32_MAX) {
      pending->finish(400, dump(Json("invalid args `id` for command " + command + ": expected a channel id")));
      return;
    }
    std::pair<std::string, std::uint32_t> key{origin, args["id"].get<std::uint32_t>()};
    std::shared_ptr<PendingRequest> replaced;
    {
      std::lock_guard lock(page->mu);
      auto& q = page->channels[key];
      // A newer fetch replaces the parked one. The older one gets an empty array so that its poll
      // ends, and queued messages go out at once through flush().
      replaced = std::move(q.fetch);
      q.fetch = pending;
    }
    if (replaced) replaced->finish(200, "[]");
    page->flush(key);
    ++answered_;
    return;
  }

  Invoke call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.origin = origin;
  call.window_label = page->window_label;
  call.webview_label = page->webview_label;
  call.resources = page->resources;
  {
    std::lock_guard lock(page->mu);
    call.channel_sink = make_channel_sink(page, page->generation, origin);
  }
  call.responder = Responder([this, pending](bool ok, Json payload) {
    std::string text = dump(payload);
    auto deliver = [this, pending, ok, text = std::move(text)] {
      // An error travels as status 400 with the message as a JSON string; a value travels as 200.
      pending->finish(ok ? 200 : 400, text);
      ++answered_;
    };
    if (on_main_thread())
      deliver();
    else
      post_to_main(std::move(deliver));
  });
  dispatch_(call);
}

}  // namespace tw::shell
