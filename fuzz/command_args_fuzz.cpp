// The page-command path from the bytes a page can send: the command message
// {"cmd":…,"args":…} as the bridge reads it, through the argument decoder and
// the program's command dispatch. Input: the message text.
//
// Held to:
//   - a name that is none of the four is declined and left unanswered; each of
//     the four is answered exactly once;
//   - kill_server goes through to the registry exactly when `port` is an
//     integer from 0 to 65535, and spawn_server exactly when `character` is
//     absent, null or a string; every other call is refused with text naming
//     the command and the key;
//   - the typed decoders accept exactly the values their type can hold,
//     compared in 128-bit arithmetic rather than the decoder's own;
//   - every answer can be written out as the bridge writes it;
//   - what the bridge's reader admits writes out, copies and reads back to
//     the same text, at any depth it admits.
//
// spawn_server meets a poisoned registry lock, so decoding runs in full and
// no process is ever started; kill_server meets an empty registry.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "base/json_read.hpp"
#include "base/json_tree.hpp"
#include "base/poison_mutex.hpp"
#include "shell/args.hpp"
#include "shell/invoke.hpp"
#include "app/sidecar.hpp"

namespace {

using tw::shell::Json;
__extension__ typedef __int128 Wide;

constexpr const char* kProgram = "/nonexistent/fuzz/tarnwick-server";

std::string_view g_input;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "command fuzz: %s\ninput: %.*s\n", what, static_cast<int>(g_input.size()), g_input.data());
  std::abort();
}

tw::AppState& healthy_state() {
  static tw::AppState state{tw::SidecarManager(tw::ServerLaunch{kProgram, {}})};
  return state;
}

tw::AppState& poisoned_state() {
  static tw::AppState* state = [] {
    auto* s = std::make_unique<tw::AppState>(tw::SidecarManager(tw::ServerLaunch{kProgram, {}})).release();
    try {
      auto guard = s->sidecar.lock();
      throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    return s;
  }();
  return *state;
}

struct Answers {
  int count = 0;
  bool ok = false;
  Json payload;
};

std::string dump(const Json& v) { return tw::json::write(v); }

template <class T>
std::optional<Wide> reference_int(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  Wide n = v.is_number_unsigned() ? static_cast<Wide>(v.get<std::uint64_t>()) : static_cast<Wide>(v.get<std::int64_t>());
  if (n < static_cast<Wide>(std::numeric_limits<T>::min()) || n > static_cast<Wide>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return n;
}

bool names_call(const std::string& message, const tw::shell::Invoke& call, std::string_view key) {
  return message.find(call.command) != std::string::npos && message.find(key) != std::string::npos;
}

template <class T>
void check_int_decoder(const tw::shell::Invoke& call, std::string_view key) {
  auto got = tw::shell::optional_arg<T>(call, key);
  if (!call.args.is_object()) {
    if (got) fault("decoded from arguments that are not an object");
    return;
  }
  auto it = call.args.find(std::string(key));
  if (it == call.args.end() || it->is_null()) {
    if (!got || got->has_value()) fault("an absent or null optional argument did not decode as none");
    return;
  }
  auto want = reference_int<T>(*it);
  if (want.has_value() != got.ok()) fault("integer decoder accepts a different set of values");
  if (!got) {
    if (!names_call(got.error(), call, key)) fault("decoder error does not name the command and key");
    return;
  }
  if (static_cast<Wide>(**got) != *want) fault("integer decoder changed the value");
}

void check_decoders(const tw::shell::Invoke& call) {
  // Every key the page sent, and the ones the program reads.
  std::vector<std::string> keys = {"port", "character", "rid", "id"};
  if (call.args.is_object())
    for (auto& [k, v] : call.args.items()) keys.push_back(k);
  for (const auto& key : keys) {
    check_int_decoder<std::uint16_t>(call, key);
    check_int_decoder<std::uint32_t>(call, key);
    check_int_decoder<std::int32_t>(call, key);
    check_int_decoder<std::uint64_t>(call, key);
    check_int_decoder<std::int64_t>(call, key);
    auto s = tw::shell::optional_arg<std::string>(call, key);
    auto b = tw::shell::optional_arg<bool>(call, key);
    auto d = tw::shell::optional_arg<double>(call, key);
    auto c = tw::shell::optional_arg<tw::shell::Channel>(call, key);
    auto j = tw::shell::arg<Json>(call, key);
    if (call.args.is_object()) {
      auto it = call.args.find(key);
      bool present = it != call.args.end() && !it->is_null();
      if (s.ok() != (!present || it->is_string())) fault("string decoder accepts a different set of values");
      if (b.ok() != (!present || it->is_boolean())) fault("boolean decoder accepts a different set of values");
      if (d.ok() != (!present || it->is_number())) fault("number decoder accepts a different set of values");
      if (j.ok() != present) fault("a required JSON argument decoded while absent, or failed while present");
      if (present && c.ok() &&
          !(it->is_object() && it->contains("__channel__") && reference_int<std::uint32_t>((*it)["__channel__"])))
        fault("channel decoder accepted something that is no channel");
    }
  }
}

void check_command(tw::shell::Invoke& call, const Answers& a, bool handled) {
  const std::string& name = call.command;
  const bool known = name == "spawn_server" || name == "kill_server" || name == "list_servers" || name == "get_binary_path";
  if (handled != known) fault("dispatch handled the wrong set of names");
  if (!known) {
    if (a.count != 0) fault("a declined call was answered");
    return;
  }
  if (a.count != 1) fault("a handled call was not answered exactly once");
  (void)dump(a.payload);

  const Json* arg = nullptr;
  auto key = name == "kill_server" ? "port" : "character";
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end() && !it->is_null()) arg = &*it;
  }
  if (name == "kill_server") {
    bool valid = call.args.is_object() && arg != nullptr && reference_int<std::uint16_t>(*arg).has_value();
    if (valid != a.ok) fault("kill_server accepted a different set of ports");
    if (a.ok && !a.payload.is_null()) fault("kill_server resolved with something other than null");
    if (!a.ok && !(a.payload.is_string() && names_call(a.payload.get<std::string>(), call, key)))
      fault("kill_server's refusal does not name the command and key");
  } else if (name == "spawn_server") {
    if (a.ok || !a.payload.is_string()) fault("spawn_server got past a poisoned lock");
    bool valid = call.args.is_object() && (arg == nullptr || arg->is_string());
    const auto& text = a.payload.get_ref<const std::string&>();
    if (valid != (text == tw::kPoisonedLock)) fault("spawn_server decoded `character` wrongly");
    if (!valid && !names_call(text, call, key)) fault("spawn_server's refusal does not name the command and key");
  } else if (name == "list_servers") {
    if (!a.ok || a.payload != Json::array()) fault("list_servers on an empty registry did not give []");
  } else {
    if (!a.ok || a.payload != Json(kProgram)) fault("get_binary_path did not give the program's path");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_input = std::string_view(reinterpret_cast<const char*>(data), size);
  // Read the way the bridge reads a message; what it refuses itself never
  // reaches the handler.
  auto read = tw::json::read(g_input, "the call");
  if (!read) return 0;
  Json message = std::move(*read);
  // Whatever was read writes out as the text it reads back to.
  const std::string written = tw::json::write(message);
  auto again = tw::json::read(written, "the call");
  if (!again || tw::json::write(*again) != written || tw::json::write(tw::json::copy(message)) != written)
    fault("a message read by the bridge does not write out and read back the same");
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) return 0;

  tw::shell::Invoke call;
  call.command = message["cmd"].get<std::string>();
  call.args = message.contains("args") ? std::move(message["args"]) : Json::object();
  check_decoders(call);

  auto answers = std::make_shared<Answers>();
  call.responder = tw::shell::Responder([answers](bool ok, Json payload) {
    ++answers->count;
    answers->ok = ok;
    answers->payload = std::move(payload);
  });
  tw::AppState& state = call.command == "spawn_server" ? poisoned_state() : healthy_state();
  bool handled = tw::handle_command(&state, call, std::chrono::milliseconds(0));
  check_command(call, *answers, handled);
  return 0;
}
