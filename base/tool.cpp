/*
 * Runs argv[0], looked up on PATH, with the remaining entries as its arguments, and turns the wait
 * status into one int: the exit code, else 128 plus the signal (SIGKILL, 9, gives 137), else 1.
 */
#include "base/tool.hpp"

#include "base/process.hpp"

namespace tw {

Result<int> run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("no program to run");
  Command command;
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  command.search_path = true;
  auto child = ChildProcess::start(command);
  if (!child) return err("could not start `" + argv[0] + "`: " + child.error());
  auto status = child->wait();
  if (!status) return err("could not wait for `" + argv[0] + "`: " + status.error());
  if (const auto code = status->code()) return *code;
  if (const auto sig = status->signal()) return 128 + *sig;
  return 1;
}

}  // namespace tw
