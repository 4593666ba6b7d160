// A hand-made configuration for shell tests: the given plug-in commands are
// admitted for local pages in every window, and the frontend location is
// chosen by the test. Spans point into the object, so it stays where it is.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tw::shell::testing {

class TestConfig {
 public:
  TestConfig(std::string frontend, std::vector<std::string> commands)
      : frontend_(std::move(frontend)), commands_(std::move(commands)) {
    std::sort(commands_.begin(), commands_.end());
    grant_.origin = config::OriginKind::Local;
    grant_.window_labels = std::span<const std::string_view>(&kStar, 1);
    for (const auto& c : commands_) allowed_.push_back({c, std::span<const config::Grant>(&grant_, 1)});
    config_.product_name = "Tarnwick Test";
    config_.version = "1.2.3";
    config_.identifier = "org.tarnwick.test";
    config_.frontend_dist = frontend_;
    config_.package.name = "Tarnwick Test";
    config_.access.allowed = allowed_;
  }
  TestConfig(const TestConfig&) = delete;
  TestConfig& operator=(const TestConfig&) = delete;

  const config::Config& get() const { return config_; }
  config::Config& get() { return config_; }

 private:
  static constexpr std::string_view kStar = "*";
  std::string frontend_;
  std::vector<std::string> commands_;
  config::Grant grant_;
  std::vector<config::CommandGrants> allowed_;
  config::Config config_;
};

}  // namespace tw::shell::testing
