#include "server/options.hpp"

#include <gtest/gtest.h>

namespace tw::server {
namespace {

using Args = std::vector<std::string>;

struct Accepted {
  Args args;
  std::uint16_t port;
  std::optional<std::string> character;
};

TEST(ParseOptions, AcceptsPortAndVerbatimCharacterInAnyOrder) {
  const Accepted cases[] = {
      {{"--port", "8100"}, 8100, std::nullopt},
      {{"--port", "1"}, 1, std::nullopt},
      {{"--port", "65535"}, 65535, std::nullopt},
      {{"--port", "08100"}, 8100, std::nullopt},
      {{"--port", "8101", "-c", "abc"}, 8101, "abc"},
      {{"-c", "abc", "--port", "8101"}, 8101, "abc"},
      {{"--port", "8101", "-c", ""}, 8101, ""},
      // The character is the page's text, passed on as one argument.
      {{"--port", "8101", "-c", "--port"}, 8101, "--port"},
      {{"--port", "8101", "-c", "-c"}, 8101, "-c"},
      {{"--port", "8101", "-c", "a b\t<script>"}, 8101, "a b\t<script>"},
  };
  for (const auto& c : cases) {
    auto r = parse_options(c.args);
    ASSERT_TRUE(r.ok()) << testing::PrintToString(c.args) << ": " << r.error();
    EXPECT_EQ(r->port, c.port) << testing::PrintToString(c.args);
    EXPECT_EQ(r->character, c.character) << testing::PrintToString(c.args);
    EXPECT_FALSE(r->help);
  }
}

TEST(ParseOptions, RejectsMissingRepeatedMalformedAndExtraArguments) {
  const Args cases[] = {
      {},
      {"-c", "abc"},
      {"--port"},
      {"--port", ""},
      {"--port", "0"},
      {"--port", "65536"},
      {"--port", "99999999999999999999"},
      {"--port", "-1"},
      {"--port", "+80"},
      {"--port", " 80"},
      {"--port", "80 "},
      {"--port", "0x50"},
      {"--port", "8.1"},
      {"--port", "abc"},
      {"--port=8100"},
      {"--port", "8100", "--port", "8100"},
      {"--port", "8100", "-c", "a", "-c", "b"},
      {"--port", "8100", "-c"},
      {"--port", "8100", "extra"},
      {"--port", "8100", "--verbose"},
      {"-p", "8100"},
  };
  for (const auto& args : cases) {
    auto r = parse_options(args);
    EXPECT_FALSE(r.ok()) << testing::PrintToString(args);
  }
}

TEST(ParseOptions, HelpNeedsNoPort) {
  auto r = parse_options({"--help"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->help);
}

}  // namespace
}  // namespace tw::server
