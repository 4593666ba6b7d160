#include "shell/page_recovery.hpp"

namespace tw::shell {

namespace {

const char* how_it_ended(ProcessEnd why) {
  switch (why) {
    case ProcessEnd::OutOfMemory: return "ran out of memory";
    case ProcessEnd::Ended: return "was ended";
    case ProcessEnd::Crashed: break;
  }
  return "crashed or was killed";
}

}  // namespace

void PageRecovery::loaded() {
  state_ = State::Showing;
  failure_up_ = false;
}

RecoveryStep PageRecovery::process_ended(ProcessEnd why) {
  switch (state_) {
    case State::Showing:
      first_end_ = why;
      state_ = State::Reloading;
      return RecoveryStep::Reload;
    case State::Reloading:
      state_ = State::Failed;
      what_then_ = std::string("its web process ") + how_it_ended(why) + " again before the page had loaded";
      failure_up_ = false;
      return RecoveryStep::ShowFailure;
    case State::Failed:
      // Only once the failure page has been seen: a failure page whose own
      // process keeps dying must not be loaded over and over.
      if (!failure_up_) return RecoveryStep::Nothing;
      what_then_ = std::string("its web process ") + how_it_ended(why) + " again";
      failure_up_ = false;
      return RecoveryStep::ShowFailure;
  }
  return RecoveryStep::Nothing;
}

RecoveryStep PageRecovery::load_failed(std::string_view message) {
  // While the page is showing, a failed load is the engine's ordinary
  // business; and a failure page that fails to load is not shown again.
  if (state_ == State::Showing || (state_ == State::Failed && !failure_up_)) return RecoveryStep::Nothing;
  state_ = State::Failed;
  failure_up_ = false;
  // The engine's text can carry parts of an address; a page has no use for
  // more of it than a line.
  constexpr std::size_t kMaxMessage = 1024;
  what_then_ = "loading it failed: " + std::string(message.substr(0, kMaxMessage));
  return RecoveryStep::ShowFailure;
}

std::string PageRecovery::what_happened() const {
  return std::string("The web process showing this page ") + how_it_ended(first_end_) +
         ". The page was reloaded once, but " + what_then_ + ".";
}

}  // namespace tw::shell
