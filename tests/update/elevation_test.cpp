// The elevated move's commands, run for real with sh (never pkexec) on
// hostile paths.
#include "elevation.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// Reads back an AppleScript string literal as AppleScript would.
std::string applescript_string(const std::string& script) {
  const std::string head = "do shell script \"", tail = "\" with administrator privileges";
  EXPECT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
  std::string body = script.substr(head.size(), script.size() - head.size() - tail.size());
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      out += body[++i];
    } else {
      EXPECT_NE(body[i], '"') << "unescaped quote ends the string early: " << script;
      out += body[i];
    }
  }
  return out;
}

const char* kHostileNames[] = {
    "plain",
    "with space",
    "it's",
    "''",
    "$(touch PWNED)",
    "`touch PWNED`",
    "back\\slash\\",
    "new\nline",
    "quote\"d",
    "semi;colon&amp|pipe",
    "*glob?[x]",
    "-dash",
};

TEST(ElevationCommand, MovesTheBundleForRealOnHostilePathsThroughShAndAppleScriptText) {
  for (const char* name : kHostileNames) {
    for (bool via_applescript : {false, true}) {
      SCOPED_TRACE(std::string(name) + (via_applescript ? " (AppleScript)" : " (sh)"));
      Scratch dir;
      fs::create_directories(dir / name);
      ElevatedMove m{dir / name + "/" + name + ".app", dir / name + "/new " + name, dir / name + "/held " + name};
      write_file(m.bundle + "/v", "old");
      write_file(m.unpacked + "/v", "new");
      std::string cmd = via_applescript ? applescript_string(elevated_applescript(m)) : elevated_shell_command(m);
      if (via_applescript) {
        EXPECT_EQ(cmd, elevated_shell_command(m));
      }
      std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && eval \"$2\"", "sh", dir.path(), cmd};
      auto rc = run_tool(argv);
      ASSERT_TRUE(rc);
      EXPECT_EQ(*rc, 0);
      EXPECT_EQ(read_file(m.bundle + "/v"), "new");
      EXPECT_FALSE(fs::exists(m.unpacked));
      EXPECT_FALSE(fs::exists(m.held));
      EXPECT_FALSE(fs::exists(dir / "PWNED"));
      EXPECT_FALSE(fs::exists(dir / (std::string(name) + "/PWNED")));
    }
  }
}

TEST(ElevationCommand, PutsTheOldBundleBackWhenTheNewOneCannotMoveIn) {
  for (const char* name : kHostileNames) {
    SCOPED_TRACE(name);
    Scratch dir;
    ElevatedMove m{dir / name, dir / "missing", dir / "held"};
    write_file(m.bundle + "/v", "old");
    auto rc = run_tool({"sh", "-c", elevated_shell_command(m)});
    ASSERT_TRUE(rc);
    EXPECT_NE(*rc, 0);
    EXPECT_EQ(read_file(m.bundle + "/v"), "old");
    EXPECT_FALSE(fs::exists(m.held));
  }
}

TEST(ElevationCommand, RunsThroughPkexecAndShWithTheSameCommand) {
  ElevatedMove m{"/Applications/Tarnwick.app", "/tmp/u", "/tmp/h/Tarnwick.app"};
  auto argv = elevated_pkexec_argv(m);
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "pkexec");
  EXPECT_EQ(argv[1], "/bin/sh");
  EXPECT_EQ(argv[2], "-c");
  EXPECT_EQ(argv[3], elevated_shell_command(m));
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace tw::update
