#include "elevation.hpp"
#include "tool.hpp"

namespace tw::update {
namespace {

class PkexecElevator final : public Elevator {
 public:
  Status run(const ElevatedMove& m) override {
    auto rc = run_tool(elevated_pkexec_argv(m));
    if (!rc) return std::move(rc).take_error();
    if (*rc != 0) return err("the elevated move ended with status " + std::to_string(*rc));
    return {};
  }
};

}  // namespace

std::unique_ptr<Elevator> make_system_elevator(std::function<void(std::function<void()>)>) {
  return std::make_unique<PkexecElevator>();
}

}  // namespace tw::update
