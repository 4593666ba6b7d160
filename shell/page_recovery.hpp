// Bringing a window's page back after the engine's web process ended under it
// (a crash, a kill, the engine's memory limit). The window reloads its page
// once; if the web process ends again before that reload has finished
// loading, or the reload fails, the window shows a plain failure page saying
// what happened, with a Reload button that loads the page again. Nothing
// else is touched: the servers keep running throughout.
//
// The backend reports what its engine tells it and carries out the steps
// this gives back. The failure page is the shell's own and is never taken for
// the page to come back to. One per window; main thread only; never fails.
#pragma once

#include <string>
#include <string_view>

namespace tw::shell {

enum class ProcessEnd { Crashed, OutOfMemory, Ended };

enum class RecoveryStep {
  Nothing,
  Reload,       // load page() again, through the window's navigation rule
  ShowFailure,  // show the failure page: page() and what_happened()
};

class PageRecovery {
 public:
  // `page`: the address the window starts with.
  explicit PageRecovery(std::string page) : page_(std::move(page)) {}

  // A page of the program's own was committed in the main frame: the one to
  // come back to from now on.
  void committed(std::string_view address) { page_ = address; }
  // The main frame finished loading a page (not the failure page) without
  // failing.
  void loaded();
  // The failure page finished loading.
  void failure_shown() { failure_up_ = true; }

  RecoveryStep process_ended(ProcessEnd why);
  // A main-frame load failed with the engine's `message`; loads that a newer
  // load replaced are not failures and must not be reported.
  RecoveryStep load_failed(std::string_view message);

  const std::string& page() const { return page_; }
  // For the failure page: what happened, in plain sentences.
  std::string what_happened() const;

 private:
  enum class State { Showing, Reloading, Failed };

  std::string page_;
  State state_ = State::Showing;
  bool failure_up_ = false;  // the failure page is loaded and showing
  ProcessEnd first_end_ = ProcessEnd::Crashed;
  std::string what_then_;  // how the reload failed
};

}  // namespace tw::shell
