// One page call on its way through the command bridge, and the small pieces a
// command needs to answer it: the responder, progress channels and the page's
// resource table. All of these are plain values; the bridge (bridge_gtk.cpp)
// fills them in and delivers answers to the page on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_tree.hpp"

namespace tw::shell {

// Ordered, so that values such as a manifest reach the page exactly as received.
using Json = nlohmann::ordered_json;

// Answers one call exactly once. Copies share the same call. Safe from any
// thread; the sink is responsible for getting the answer to the main thread.
// A second answer is dropped.
class Responder {
 public:
  // ok=true: payload is the value; ok=false: payload is the error string.
  using Sink = std::function<void(bool ok, Json payload)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { answer(true, std::move(value)); }
  void reject(std::string message) const { answer(false, Json(std::move(message))); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, Json payload) const {
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->sink) state_->sink(ok, std::move(payload));
  }
  std::shared_ptr<State> state_;
};

// A page-side Channel: messages go to the page's onmessage callback in order.
// Safe from any thread. A channel whose page is gone, or that the page has
// closed, drops messages silently. Messages travel as JSON text, written
// once when sent, so that a value of any depth is never copied or written
// recursively on its way.
class Channel {
 public:
  // `message_json` is the text of one JSON value.
  using Sink = std::function<void(std::uint32_t id, std::string message_json)>;

  Channel() = default;
  Channel(std::uint32_t id, Sink sink) : id_(id), sink_(std::make_shared<Sink>(std::move(sink))) {}

  std::uint32_t id() const { return id_; }
  void send(const Json& message) const { send_text(json::write(message)); }
  // `message_json` must be the text of one JSON value.
  void send_text(std::string message_json) const {
    if (sink_ && *sink_) (*sink_)(id_, std::move(message_json));
  }

 private:
  std::uint32_t id_ = 0;
  std::shared_ptr<Sink> sink_;
};

// Anything a command keeps for a page between calls (an update, a download).
class Resource {
 public:
  virtual ~Resource() = default;
};

// Per-page handles (rid). Thread-safe. Handles start at 1 and are never reused
// within a page.
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> r) {
    std::lock_guard lock(mu_);
    std::uint32_t rid = next_++;
    items_.emplace(rid, std::move(r));
    return rid;
  }
  // nullptr when the handle is unknown, closed, or of another type.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // false when there was no such handle.
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mu_);
    return items_.erase(rid) > 0;
  }
  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
};

// One call as the bridge hands it to a command handler or plug-in.
struct Invoke {
  std::string command;  // full name as the page sent it: "spawn_server", "plugin:updater|check"
  Json args = Json::object();
  // The calling frame's origin as the engine states it ("null" for opaque
  // frames); every call carries it. Empty counts as opaque.
  std::string origin;
  std::string window_label;
  std::string webview_label;
  std::shared_ptr<ResourceTable> resources;  // the calling page's handles
  Channel::Sink channel_sink;                // how channels of this page deliver
  Responder responder;
  // Run by the dispatcher once the access decision has admitted the call,
  // before any handler sees it (main thread). An error refuses the call
  // with that text instead.
  std::function<std::optional<std::string>()> on_admitted;
};

}  // namespace tw::shell
