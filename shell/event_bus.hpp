// Page event listeners behind the "event" plug-in group: a page listens by
// handing over a Channel, and an emit sends {"event", "id", "payload"} to
// every matching listener's channel. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"

namespace tw::shell {

class EventBus {
 public:
  // The id is unique within the process and is what unlisten takes.
  std::uint32_t listen(std::string event, std::string webview_label, Channel channel);
  // false when there was no such listener for that event.
  bool unlisten(std::string_view event, std::uint32_t id);
  // To every listener of `event`, or only those of the web view labelled
  // `target` when given. Returns how many listeners were reached.
  std::size_t emit(std::string_view event, const Json& payload,
                   std::optional<std::string_view> target = std::nullopt) const;
  // The web view's page went away: its channels can no longer deliver.
  void drop_webview(std::string_view webview_label);

 private:
  struct Listener {
    std::string event;
    std::string webview_label;
    Channel channel;
  };
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Listener> listeners_;
};

}  // namespace tw::shell
