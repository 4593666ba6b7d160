// What a second start and the running instance say to each other over the
// hand-over socket: one request line, one answer line, then the connection
// ends. Both sides treat the other's bytes as hostile: lines are bounded,
// tokens are checked, reasons are made printable before anyone shows them.
//
//   request:  "present\n" or "present {token}\n"
//   answer:   "presented\n" or "failed {reason}\n"
//
// Pure functions; safe from any thread; nothing fails but parsing, whose
// failure is a value.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw {

inline constexpr const char* kHandoverSocketName = "instance.sock";
inline constexpr std::size_t kMaxRequestBytes = 512;  // newline included
inline constexpr std::size_t kMaxAnswerBytes = 1024;  // newline included
inline constexpr std::size_t kMaxTokenBytes = 256;
inline constexpr std::size_t kMaxReasonBytes = 900;
inline constexpr const char* kUnclearAnswer = "its answer could not be understood";

// An activation or startup-notification token as it may travel: 1 to 256
// bytes of visible ASCII, no spaces.
bool valid_token(std::string_view token);

// The token a start was given by whoever launched it: XDG_ACTIVATION_TOKEN,
// else DESKTOP_STARTUP_ID; a value that is not a valid token is passed over.
// Empty when there is none.
std::string activation_token(const std::function<std::optional<std::string>(const char* name)>& getenv);

// "present\n", with " {token}" when the token is not empty (it must be valid).
std::string encode_request(std::string_view token);
// `line` without its newline. The token (empty when none), or none when the
// line is no request.
std::optional<std::string> parse_request(std::string_view line);

// `text` on one line, as printable as UTF-8 allows: control characters (C0,
// DEL and C1) become spaces, ill-formed UTF-8 becomes U+FFFD, and it is cut to
// kMaxReasonBytes at a character boundary.
std::string one_line(std::string_view text);

// "presented\n" for success, "failed {reason}\n" with the reason on one line.
std::string encode_answer(const Status& outcome);
// `line` without its newline. Success, the reason given (on one line), or
// kUnclearAnswer for anything else.
Status parse_answer(std::string_view line);

}  // namespace tw
