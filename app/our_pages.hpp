// Which pages are the program's own ("ours"): pages served by a server of
// this run's registry, reached the way the program itself reaches them.
// Used for the access rules of the page commands and for what the main
// window may show.
#pragma once

#include <string_view>

#include "app/app_state.hpp"

namespace tw {

// True when `address` (an origin or a whole address) is http, its host is
// exactly "127.0.0.1" or "localhost", and its port is registered in
// `state`'s registry. A poisoned registry lock, a missing state, an opaque
// origin or anything that does not parse: not ours. Takes the registry lock
// briefly; never call it while holding that lock.
bool is_our_page(AppState* state, std::string_view address);

}  // namespace tw
