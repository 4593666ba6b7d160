#include <sys/stat.h>

#include "base/tool.hpp"
#include "update/elevation.hpp"

namespace tw::update {
namespace {

// Linux refuses to start a program with any single argument of 32 pages or
// more (MAX_ARG_STRLEN); the command carries the whole listing in one.
constexpr size_t kMaxArgument = 32 * 4096;

// Only a helper that no one but root can have changed may stand for the
// update in the administrator's prompt.
bool trusted_helper(const char* path) {
  struct stat st;
  return path[0] == '/' && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_mode & S_IXUSR) != 0;
}

class PkexecElevator final : public Elevator {
 public:
  Status run(const ElevatedInstall& m) override {
    auto argv = trusted_helper(TW_UPDATE_HELPER) ? elevated_helper_argv(m, TW_UPDATE_HELPER) : elevated_pkexec_argv(m);
    if (argv.back().size() >= kMaxArgument)
      return err("the update holds too many files to install with an administrator's consent");
    auto rc = run_tool(argv);
    if (!rc) return std::move(rc).take_error();
    if (*rc != 0) return err("the elevated install ended with status " + std::to_string(*rc));
    return {};
  }
};

}  // namespace

std::unique_ptr<Elevator> make_system_elevator(std::function<void(std::function<void()>)>) {
  return std::make_unique<PkexecElevator>();
}

}  // namespace tw::update
