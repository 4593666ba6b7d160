#include "shell/event_bus.hpp"

#include <vector>

namespace tw::shell {

std::uint32_t EventBus::listen(std::string event, std::string webview_label, Channel channel) {
  std::lock_guard lock(mu_);
  std::uint32_t id = next_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(webview_label), std::move(channel)});
  return id;
}

bool EventBus::unlisten(std::string_view event, std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

std::size_t EventBus::emit(std::string_view event, const Json& payload, std::optional<std::string_view> target) const {
  // Sending happens outside the lock: a channel's sink may take locks of its
  // own, and a listener added meanwhile simply misses this event.
  std::vector<std::pair<std::uint32_t, Channel>> to;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : listeners_)
      if (l.event == event && (!target || l.webview_label == *target)) to.emplace_back(id, l.channel);
  }
  if (to.empty()) return 0;
  // The payload is written once, whatever its depth and however many
  // listeners get it.
  const std::string head = "{\"event\":" + json::write(Json(std::string(event))) + ",\"id\":";
  const std::string tail = ",\"payload\":" + json::write(payload) + "}";
  for (const auto& [id, ch] : to) ch.send_text(head + std::to_string(id) + tail);
  return to.size();
}

void EventBus::drop_webview(std::string_view webview_label) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [&](const auto& kv) { return kv.second.webview_label == webview_label; });
}

}  // namespace tw::shell
