/*
 * Checks bundle_from_executable on sample paths, and that current_exe finds this very test binary.
 * The cases expect the enclosing .app folder when the executable sits in Contents/MacOS or below
 * it, and otherwise the executable's own folder.
 */
#include "update/bundle.hpp"

#include "base/current_exe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tw::update {
namespace {

TEST(BundlePath, IsTheExecutablesFolderOrTheAppAboveContentsMacOS) {
  struct Case {
    const char* exe;
    const char* bundle;
  } cases[] = {
      {"/Applications/Tarnwick.app/Contents/MacOS/tarnwick", "/Applications/Tarnwick.app"},
      {"/Users/a b/Tarnwick.app/Contents/MacOS/helpers/tool", "/Users/a b/Tarnwick.app"},
      {"/opt/tarnwick/tarnwick", "/opt/tarnwick"},
      {"/opt/Contents/MacOSX/tarnwick", "/opt/Contents/MacOSX"},
      {"/tarnwick", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_from_executable(c.exe), c.bundle) << c.exe;
}

TEST(BundlePath, FindsTheRunningExecutable) {
  auto p = current_exe();
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->string().ends_with("/update_bundle_tests")) << *p;
  // The path must name a file this process may run.
  EXPECT_EQ(::access(p->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace tw::update
