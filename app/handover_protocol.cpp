/*
 * Builds and checks the two lines of the hand-over exchange. Every parser accepts only exact forms
 * and bounded sizes, and reasons from either side pass through one_line before they are used.
 */
#include "app/handover_protocol.hpp"

#include "base/utf8_text.hpp"

namespace tw {

namespace {

constexpr std::string_view kPresent = "present";
constexpr std::string_view kPresented = "presented";
constexpr std::string_view kFailed = "failed ";

}  // namespace

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    // Allows only bytes 0x21 to 0x7E; bytes from 0x80 up fail here whether char is signed (they
    // are then below ' ') or unsigned (they are then above '~').
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string activation_token(const std::function<std::optional<std::string>(const char* name)>& getenv) {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    auto value = getenv(name);
    if (value && valid_token(*value)) return *value;
  }
  return {};
}

std::string encode_request(std::string_view token) {
  std::string out(kPresent);
  if (!token.empty()) {
    out += ' ';
    out += token;
  }
  out += '\n';
  return out;
}

std::optional<std::string> parse_request(std::string_view line) {
  if (line == kPresent) return std::string();
  // "present " with nothing after it, or "presents", fails here.
  if (line.size() <= kPresent.size() + 1 || line.substr(0, kPresent.size()) != kPresent ||
      line[kPresent.size()] != ' ')
    return std::nullopt;
  const std::string_view token = line.substr(kPresent.size() + 1);
  if (!valid_token(token)) return std::nullopt;
  return std::string(token);
}

std::string one_line(std::string_view text) {
  std::string plain(text);
  for (char& c : plain) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  std::string out;
  const std::string repaired = utf8_lossy(plain);
  out.reserve(repaired.size());
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    // C1 controls (U+0080 to U+009F) steer terminals as much as C0 ones do.
    if (static_cast<unsigned char>(repaired[i]) == 0xC2 && i + 1 < repaired.size() &&
        static_cast<unsigned char>(repaired[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
      continue;
    }
    out += repaired[i];
  }
  if (out.size() > kMaxReasonBytes) {
    std::size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string encode_answer(const Status& outcome) {
  if (outcome) return std::string(kPresented) + "\n";
  return std::string(kFailed) + one_line(outcome.error()) + "\n";
}

Status parse_answer(std::string_view line) {
  if (line == kPresented) return {};
  if (line.size() > kFailed.size() && line.substr(0, kFailed.size()) == kFailed)
    return err(one_line(line.substr(kFailed.size())));
  return err(kUnclearAnswer);
}

}  // namespace tw
