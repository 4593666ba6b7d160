// Which descriptors a started child keeps: its standard input, output and
// error and nothing else, whatever this process holds without close-on-exec
// (a lock taken by whoever started us, a socket of a library). The way to say
// so differs per system, so each has its own source file.
#pragma once

#include <spawn.h>

namespace tw {

// Adds to `actions` (and, where the system wants it, to `flags`, which the
// caller then sets on its spawn attributes) what makes the child keep only
// descriptors 0, 1 and 2. Call it after every other file action, so the
// descriptors those actions read from are still open when they run. Gives 0,
// or the errno value of the failure. Any thread.
int keep_only_standard_streams(posix_spawn_file_actions_t& actions, short& flags);

// Marks every descriptor above 2 that this process holds close-on-exec. For
// the entry, before anything else runs: what whoever started us left open
// stays usable here, but no child that a library starts on its own (the web
// engine's helper processes) inherits it. Gives 0 or an errno value. Any
// thread, but only meaningful before other threads open descriptors.
int close_inherited_descriptors_on_exec();

}  // namespace tw
