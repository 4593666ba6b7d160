#include "child_streams.hpp"

namespace tw {

int keep_only_standard_streams(posix_spawn_file_actions_t& actions, short& /*flags*/) {
  // Runs in the child after the earlier actions, so pipes dup2'd onto 1 and 2
  // survive and their originals above 2 go.
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace tw
