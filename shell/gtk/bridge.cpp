#include "shell/gtk/bridge.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "base/json_tree.hpp"
#include "shell/access.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_api.hpp"

namespace tw::shell {

namespace {

// The relay's script world and its message handler. The DOM events between
// the page API and the relay are named after the bridge.
constexpr std::string_view kWorld = "tarnwick-bridge";
constexpr std::string_view kMessageHandler = "desktopCommand";
constexpr std::string_view kCallEvent = "tarnwick-bridge-call";
constexpr std::string_view kAnswerEvent = "tarnwick-bridge-answer";

// A channel nobody fetches must not grow without bound: beyond these the
// oldest messages are dropped (the newest one is always kept).
constexpr std::size_t kChannelQueueCap = 65536;
constexpr std::size_t kChannelQueueBytes = 64u << 20;
// One fetch answer carries at most about this much (at least one message).
constexpr std::size_t kBatchBytes = json::kMaxBytes;
// A serialised origin is short; anything longer is not one.
constexpr std::size_t kMaxOrigin = 2048;

std::string json_string(std::string_view s) { return json::write(Json(std::string(s))); }

std::string failure(std::string_view message) { return R"({"ok":false,"value":)" + json_string(message) + "}"; }

std::string too_large() { return "the call is larger than " + json::describe_size(json::kMaxBytes); }
std::string too_deep() { return "the call is nested deeper than " + std::to_string(json::kMaxDepth) + " levels"; }

// The channels a call carries: its top-level arguments of the form
// {"__channel__": id}, as the argument decoder reads them.
std::vector<std::uint32_t> channel_ids(const Json& args) {
  std::vector<std::uint32_t> ids;
  if (!args.is_object()) return ids;
  for (const auto& member : args.items()) {
    const Json& v = member.value();
    if (!v.is_object()) continue;
    auto it = v.find("__channel__");
    if (it == v.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) continue;
    const auto id = it->get<std::uint32_t>();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::optional<std::uint32_t> fetch_id(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("id");
  if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return it->get<std::uint32_t>();
}

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};

}  // namespace

// One script message awaiting its answer. Answering and releasing happen on
// the main thread whichever thread drops the last owner; a message dropped
// unanswered is answered with an error, so that the page never waits forever.
class Bridge::Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    WebKitScriptMessageReply* r = reply_;
    JSCContext* c = context_;
    const bool answered = done_;
    auto release = [r, c, answered] {
      if (!answered) send(r, c, failure("the command gave no answer"));
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread())
      release();
    else
      post_to_main(std::move(release));
  }

  // Main thread. `text` is the answer's JSON text; a second answer is ignored.
  void answer(const std::string& text) {
    if (done_) return;
    done_ = true;
    send(reply_, context_, text);
  }

 private:
  static void send(WebKitScriptMessageReply* r, JSCContext* c, const std::string& text) {
    JSCValue* value = jsc_value_new_string(c, text.c_str());
    webkit_script_message_reply_return_value(r, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool done_ = false;  // main thread only
};

struct Bridge::Page {
  WebKitWebView* view = nullptr;  // main thread only
  std::string window_label;
  std::string webview_label;
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  std::function<void()> on_new_page;
  gulong load_handler = 0;
  std::weak_ptr<Page> self;

  struct Queue {
    std::deque<std::string> messages;
    std::size_t bytes = 0;
    std::uint64_t sent = 0;    // place of the newest message queued
    std::uint64_t handed = 0;  // place of the newest message handed to a fetch
    std::shared_ptr<Reply> fetch;
    guint timer = 0;
    bool flush_posted = false;
  };
  std::mutex mu;  // guards everything below
  std::uint64_t generation = 0;
  std::map<std::string, std::map<std::uint32_t, Queue>, std::less<>> channels;  // origin -> id -> queue

  static std::string batch(std::uint64_t last, const std::vector<std::string>& messages) {
    std::string text = R"({"ok":true,"value":{"last":)" + std::to_string(last) + R"(,"messages":[)";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) text += ',';
      text += messages[i];
    }
    return text + "]}}";
  }

  Queue* find(std::string_view origin, std::uint32_t id) {
    auto o = channels.find(origin);
    if (o == channels.end()) return nullptr;
    auto q = o->second.find(id);
    return q == o->second.end() ? nullptr : &q->second;
  }

  // Caller holds mu, on the main thread.
  static std::shared_ptr<Reply> release_fetch(Queue& q) {
    if (q.timer != 0) g_source_remove(std::exchange(q.timer, 0));
    return std::move(q.fetch);
  }

  // Main thread. Opens the channels of an admitted call; an error when that
  // would pass the bound.
  std::optional<std::string> open(const std::string& origin, const std::vector<std::uint32_t>& ids) {
    std::lock_guard lock(mu);
    auto& mine = channels[origin];
    std::size_t fresh = 0;
    for (auto id : ids) fresh += mine.contains(id) ? 0 : 1;
    if (mine.size() + fresh > kMaxChannels) {
      if (mine.empty()) channels.erase(origin);
      return "too many open channels: a page may keep at most " + std::to_string(kMaxChannels) +
             " open per origin; close the ones it no longer needs";
    }
    for (auto id : ids) mine.try_emplace(id);
    return std::nullopt;
  }

  // Any thread.
  void push(std::uint64_t gen, const std::string& origin, std::uint32_t id, std::string message) {
    bool post = false;
    {
      std::lock_guard lock(mu);
      if (generation != gen) return;
      Queue* q = find(origin, id);
      if (q == nullptr) return;
      q->bytes += message.size();
      q->messages.push_back(std::move(message));
      ++q->sent;
      while (q->messages.size() > 1 && (q->messages.size() > kChannelQueueCap || q->bytes > kChannelQueueBytes)) {
        q->bytes -= q->messages.front().size();
        q->messages.pop_front();
      }
      if (q->fetch && !q->flush_posted) post = q->flush_posted = true;
    }
    if (post)
      post_to_main([weak = self, origin, id] {
        if (auto p = weak.lock()) p->flush(origin, id);
      });
  }

  // Any thread. The "seq" member of a call's answer: the newest place sent
  // on each of the call's channels.
  std::string places(std::uint64_t gen, const std::string& origin, const std::vector<std::uint32_t>& ids) {
    std::lock_guard lock(mu);
    if (generation != gen) return {};
    std::string text = R"(,"seq":{)";
    bool first = true;
    for (auto id : ids) {
      Queue* q = find(origin, id);
      if (q == nullptr) continue;
      if (!first) text += ',';
      first = false;
      text += '"' + std::to_string(id) + "\":" + std::to_string(q->sent);
    }
    return text + "}";
  }

  // Main thread. Answers the channel's held fetch with what is queued.
  void flush(const std::string& origin, std::uint32_t id) {
    std::shared_ptr<Reply> fetch;
    std::vector<std::string> taken;
    std::uint64_t last = 0;
    {
      std::lock_guard lock(mu);
      Queue* q = find(origin, id);
      if (q == nullptr) return;
      q->flush_posted = false;
      if (!q->fetch || q->messages.empty()) return;
      std::size_t bytes = 0;
      while (!q->messages.empty() && (taken.empty() || bytes + q->messages.front().size() <= kBatchBytes)) {
        bytes += q->messages.front().size();
        q->bytes -= q->messages.front().size();
        taken.push_back(std::move(q->messages.front()));
        q->messages.pop_front();
      }
      // Dropped messages count as handed: the page must not wait for them.
      q->handed = q->sent - q->messages.size();
      last = q->handed;
      fetch = release_fetch(*q);
    }
    fetch->answer(batch(last, taken));
  }

  // Main thread. Holds the fetch for the channel, or refuses it at once.
  void hold(const std::string& origin, std::uint32_t id, std::shared_ptr<Reply> fetch) {
    std::shared_ptr<Reply> replaced;
    std::uint64_t last = 0;
    bool open = false;
    {
      std::lock_guard lock(mu);
      if (Queue* q = find(origin, id)) {
        open = true;
        replaced = release_fetch(*q);
        last = q->handed;
        q->fetch = std::move(fetch);
        struct Timer {
          std::weak_ptr<Page> page;
          std::string origin;
          std::uint32_t id;
          const Reply* fetch;
        };
        q->timer = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(kHeldFetchTimeout.count()),
            +[](gpointer data) -> gboolean {
              auto* t = static_cast<Timer*>(data);
              if (auto p = t->page.lock()) p->expire(t->origin, t->id, t->fetch);
              return G_SOURCE_REMOVE;
            },
            new Timer{self, origin, id, q->fetch.get()}, +[](gpointer data) { delete static_cast<Timer*>(data); });
      }
    }
    if (!open) {
      fetch->answer(failure("channel " + std::to_string(id) + " is not open"));
      return;
    }
    if (replaced) replaced->answer(batch(last, {}));
    flush(origin, id);
  }

  // Main thread. The held fetch waited its time with nothing to deliver.
  void expire(const std::string& origin, std::uint32_t id, const Reply* which) {
    std::shared_ptr<Reply> fetch;
    std::uint64_t last = 0;
    {
      std::lock_guard lock(mu);
      Queue* q = find(origin, id);
      if (q == nullptr || q->fetch.get() != which) return;
      q->timer = 0;  // this source is ending
      fetch = std::move(q->fetch);
      last = q->handed;
    }
    fetch->answer(batch(last, {}));
  }

  // Main thread.
  void close(const std::string& origin, std::uint32_t id) {
    std::shared_ptr<Reply> fetch;
    std::uint64_t last = 0;
    {
      std::lock_guard lock(mu);
      auto o = channels.find(origin);
      if (o == channels.end()) return;
      auto q = o->second.find(id);
      if (q == o->second.end()) return;
      fetch = release_fetch(q->second);
      last = q->second.handed;
      o->second.erase(q);
      if (o->second.empty()) channels.erase(o);
    }
    if (fetch) fetch->answer(batch(last, {}));
  }

  // Main thread. The page went away or was replaced.
  void reset() {
    std::vector<std::shared_ptr<Reply>> fetches;
    {
      std::lock_guard lock(mu);
      ++generation;
      for (auto& [origin, mine] : channels)
        for (auto& [id, q] : mine)
          if (auto f = release_fetch(q)) fetches.push_back(std::move(f));
      channels.clear();
    }
    for (auto& f : fetches) f->answer(failure("the page has gone"));
    resources->clear();
  }
};

Bridge::Bridge(WebKitWebContext* context, Dispatch dispatch, const std::vector<PageApiPart>& parts)
    : context_(context), dispatch_(std::move(dispatch)) {
  auto constant = [](std::string_view name, const std::string& json_value) {
    return "const " + std::string(name) + " = " + json_value + ";\n";
  };
  const std::string common = constant("CALL_EVENT", json_string(kCallEvent)) + constant("ANSWER_EVENT", json_string(kAnswerEvent)) +
                             constant("MAX_CALL", std::to_string(json::kMaxBytes)) +
                             constant("TOO_LARGE", json_string(too_large()));
  // Each script is a function body run in its own scope, so the page sees
  // only window.desktop; so is each plug-in's part, which gets only what the
  // page API hands it.
  std::string plugin_apis = "[";
  for (const auto& part : parts) {
    if (plugin_apis.size() > 1) plugin_apis += ',';
    plugin_apis += "[" + json_string(part.name) + ", function (call, Channel) {\n\"use strict\";\n" +
                   std::string(part.script) + "\n}]";
  }
  plugin_apis += "]";
  page_script_ = "(function () {\n\"use strict\";\n" + common + constant("PLUGIN_APIS", plugin_apis) +
                 constant("CHANNEL_FETCH", json_string(kChannelFetchCommand)) +
                 constant("CHANNEL_CLOSE", json_string(kChannelCloseCommand)) +
                 constant("MAX_DEPTH", std::to_string(json::kMaxDepth)) + constant("TOO_DEEP", json_string(too_deep())) +
                 std::string(kPageApiScript) + "\n})();\n";
  relay_script_ = "(function () {\n\"use strict\";\n" + common + constant("HANDLER", json_string(kMessageHandler)) +
                  std::string(kRelayScript) + "\n})();\n";
}

Bridge::~Bridge() {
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
  const std::string world(kWorld);
  WebKitUserScript* page_api =
      webkit_user_script_new(page_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(relay_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                             world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page_api);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(page_api);
  webkit_user_script_unref(relay);
  const std::string handler(kMessageHandler);
  // Registered for the relay's world only: the page's world has no such handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), world.c_str());
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it

  auto page = std::make_shared<Page>();
  page->self = page;
  page->view = view;
  page->window_label = std::move(window_label);
  page->webview_label = std::move(webview_label);
  page->on_new_page = std::move(on_new_page);
  page->load_handler = g_signal_connect(view, "load-changed",
                                        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                          if (event != WEBKIT_LOAD_COMMITTED) return;
                                          auto* p = static_cast<Page*>(data);
                                          p->reset();
                                          if (p->on_new_page) p->on_new_page();
                                        }),
                                        page.get());
  struct MessageTarget {
    Bridge* bridge;
    std::weak_ptr<Page> page;
  };
  auto target = std::make_unique<MessageTarget>(MessageTarget{this, page});
  g_signal_connect_data(
      content, ("script-message-with-reply-received::" + handler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* t = static_cast<MessageTarget*>(data);
        if (auto p = t->page.lock()) t->bridge->handle_message(p, value, reply);
        return TRUE;
      }),
      target.release(), +[](gpointer data, GClosure*) { std::unique_ptr<MessageTarget>(static_cast<MessageTarget*>(data)); },
      GConnectFlags(0));
  pages_[view] = std::move(page);
  return view;
}

// A call as the relay sent it: "{origin}\n{message}", where the message is
// {"cmd": name, "args": value}.
struct Bridge::CallMessage {
  std::string origin;
  std::string command;
  Json args = Json::object();
};

namespace {

constexpr std::string_view kNotACommand = "the call is not a command message";

// The relay's text, bounded and read; the refusal's text otherwise.
Result<Bridge::CallMessage> read_call(JSCValue* value) {
  if (!jsc_value_is_string(value)) return err(std::string(kNotACommand));
  Bridge::CallMessage call;
  Result<Json> message = err("");
  {
    std::unique_ptr<gchar, GFreeDeleter> raw(jsc_value_to_string(value));
    std::string_view text = raw ? std::string_view(raw.get()) : std::string_view();
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos || nl > kMaxOrigin) return err(std::string(kNotACommand));
    call.origin.assign(text.substr(0, nl));
    message = json::read(text.substr(nl + 1), "the call");
  }
  if (!message) return std::move(message).take_error();
  auto cmd = message->is_object() ? message->find("cmd") : message->end();
  if (!message->is_object() || cmd == message->end() || !cmd->is_string()) return err(std::string(kNotACommand));
  call.command = cmd->get<std::string>();
  if (auto a = message->find("args"); a != message->end()) call.args = std::move(*a);
  return call;
}

}  // namespace

void Bridge::handle_message(const std::shared_ptr<Page>& page, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto out = std::make_shared<Reply>(reply, jsc_value_get_context(value));
  Result<CallMessage> call = read_call(value);
  if (!call) return out->answer(failure(call.error()));
  if (call->command == kChannelFetchCommand || call->command == kChannelCloseCommand)
    return handle_channel_command(*page, *call, std::move(out));
  Invoke invoke = make_invoke(page, std::move(*call), std::move(out));
  dispatch_(invoke);
}

// The bridge's own commands: a channel's fetch, held until there is
// something to deliver, and its close.
void Bridge::handle_channel_command(Page& page, const CallMessage& call, std::shared_ptr<Reply> out) {
  auto id = fetch_id(call.args);
  if (!id) return out->answer(failure("invalid args `id` for command " + call.command + ": expected a channel id"));
  if (call.command == kChannelFetchCommand) return page.hold(call.origin, *id, std::move(out));
  page.close(call.origin, *id);
  out->answer(R"({"ok":true,"value":null})");
}

// Every other call goes to the dispatcher. Its channels open once the access
// decision admits it; its answer reaches the page on the main thread and
// carries, for each opened channel, the place of the last message sent.
Invoke Bridge::make_invoke(const std::shared_ptr<Page>& page, CallMessage message, std::shared_ptr<Reply> out) {
  const std::vector<std::uint32_t> ids = channel_ids(message.args);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(page->mu);
    generation = page->generation;
  }
  auto opened = std::make_shared<std::vector<std::uint32_t>>();
  std::weak_ptr<Page> weak = page;
  const std::string origin = message.origin;
  Invoke call;
  call.command = std::move(message.command);
  call.args = std::move(message.args);
  call.origin = origin;
  call.window_label = page->window_label;
  call.webview_label = page->webview_label;
  call.resources = page->resources;
  call.channel_sink = [weak, generation, origin](std::uint32_t id, std::string text) {
    if (auto p = weak.lock()) p->push(generation, origin, id, std::move(text));
  };
  if (!ids.empty())
    call.on_admitted = [weak, origin, ids, opened]() -> std::optional<std::string> {
      auto p = weak.lock();
      if (!p) return std::nullopt;
      auto refusal = p->open(origin, ids);
      if (!refusal) *opened = ids;
      return refusal;
    };
  call.responder = Responder([weak, generation, origin, opened, out](bool ok, Json payload) {
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    json::write_to(text, payload);
    if (!opened->empty())
      if (auto p = weak.lock()) text += p->places(generation, origin, *opened);
    text += '}';
    auto deliver = [out, text = std::move(text)] { out->answer(text); };
    if (on_main_thread())
      deliver();
    else
      post_to_main(std::move(deliver));
  });
  return call;
}

void Bridge::detach(WebKitWebView* view) {
  auto it = pages_.find(view);
  if (it == pages_.end()) return;
  g_signal_handler_disconnect(view, it->second->load_handler);
  it->second->reset();
  it->second->view = nullptr;
  pages_.erase(it);
}

}  // namespace tw::shell
