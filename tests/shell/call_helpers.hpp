// Building calls and catching their answers in toolkit-free shell tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace tw::shell::testing {

struct Answer {
  bool ok = false;
  Json payload;
  int count = 0;  // how many answers the sink saw
};

// A call whose answer lands in the returned Answer.
inline std::pair<Invoke, std::shared_ptr<Answer>> make_call(std::string command, Json args,
                                                            std::string origin = "http://localhost:8100",
                                                            std::string label = "main") {
  auto answer = std::make_shared<Answer>();
  Invoke call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.origin = std::move(origin);
  call.window_label = label;
  call.webview_label = label;
  call.resources = std::make_shared<ResourceTable>();
  call.responder = Responder([answer](bool ok, Json payload) {
    answer->ok = ok;
    answer->payload = std::move(payload);
    ++answer->count;
  });
  return {std::move(call), answer};
}

// The routing code needs an App to hand to the program's handler; nothing in
// these tests runs a loop or opens a window.
class NoWindowApp final : public App {
 public:
  Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>{}; }
  Status create_window(const WindowSpec&) override { return err("no windows here"); }
  Status present_window(std::string_view, const std::string&) override { return err("no windows here"); }
  [[noreturn]] void run(std::function<void(App&, RunEvent)>) override { std::abort(); }

 protected:
  const StateMap& states() const override { return states_; }

 private:
  StateMap states_;
};

}  // namespace tw::shell::testing
