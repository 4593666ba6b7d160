// A later start's side of the hand-over: asks the running instance, through
// the socket in the runtime folder, to bring its window to the front.
// Threads: any; blocks the caller for at most `wait`.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tw {

// The running instance is given `wait` in all: its start-up may still be
// waiting for its UI server. It has `connect_wait` of that to start
// listening, which it does right after it took the lock.
//
// Success: it answered that its window was brought to the front. Error: why
// not, on one line, for "... did not answer: {reason}": the reason it gave,
// or why no answer came ("no answer within 65 seconds", "it closed the
// connection without answering", "cannot reach it at {socket}: {os error}",
// kUnclearAnswer).
Status ask_running_instance(const std::filesystem::path& socket, const std::string& token,
                            std::chrono::milliseconds wait = std::chrono::seconds(65),
                            std::chrono::milliseconds connect_wait = std::chrono::seconds(5));

}  // namespace tw
