// Constructing the compiled-in configuration at start-up, on a thread of its
// own: the generated construction code is large, and the entry gives it an
// 8 MiB stack whatever the main thread's stack is.
#pragma once

#include <cstddef>

#include "config/config.hpp"
#include "base/result.hpp"

namespace tw::config {

inline constexpr std::size_t kConstructStackBytes = std::size_t{8} << 20;

// Runs `build` (construct() by default) on a new thread with a stack of
// `stack_bytes` and blocks the caller until it has finished. Call from any
// thread; the new thread shares nothing with the caller.
//
// Errors (the user's message, as the entry prints it before exiting 101):
// - the thread cannot be created: "failed to start the configuration thread:
//   no thread with an 8 MiB stack could be created (...)" (the size as asked);
// - `build` fails on its thread (it throws): "constructing the generated
//   configuration failed during creation (...)".
Result<Config> construct_on_thread(std::size_t stack_bytes = kConstructStackBytes);
Result<Config> construct_on_thread(Config (*build)(), std::size_t stack_bytes = kConstructStackBytes);

}  // namespace tw::config
