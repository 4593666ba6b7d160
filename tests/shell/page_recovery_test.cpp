/*
 * Drives PageRecovery through call sequences in the order a view would make them: committed when a
 * navigation commits, loaded when it finishes, process_ended when the web process dies,
 * load_failed when a load fails, and failure_shown once the failure page is up. Each returned
 * RecoveryStep says whether to reload page(), show a failure page worded by what_happened(), or do
 * nothing. The tests pin down one automatic reload per loaded page, then a failure page.
 */
#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

namespace tw::shell {
namespace {

constexpr const char* kPage = "http://127.0.0.1:8100/";

// Each round's commit and load restores the single reload, so three crashes spread over three
// rounds each get Reload.
TEST(PageRecovery, OneCrashReloadsThePageAndALoadedPageIsOneCrashAwayFromAReloadAgain) {
  PageRecovery r(kPage);
  r.committed(kPage);
  r.loaded();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(r.process_ended(ProcessEnd::Crashed), RecoveryStep::Reload) << round;
    EXPECT_EQ(r.page(), kPage);
    r.committed(kPage);
    r.loaded();
  }
}

// page() follows the latest committed address, not the one given to the constructor.
TEST(PageRecovery, ReloadsThePageLastCommittedNotTheFirst) {
  PageRecovery r(kPage);
  r.committed("http://127.0.0.1:8100/other");
  r.loaded();
  EXPECT_EQ(r.process_ended(ProcessEnd::Crashed), RecoveryStep::Reload);
  EXPECT_EQ(r.page(), "http://127.0.0.1:8100/other");
}

TEST(PageRecovery, ASecondEndBeforeTheReloadHasLoadedShowsTheFailure) {
  PageRecovery r(kPage);
  r.loaded();
  ASSERT_EQ(r.process_ended(ProcessEnd::Crashed), RecoveryStep::Reload);
  // Committed is not loaded: the reload must finish to count.
  r.committed(kPage);
  // The second end has a different kind from the first, and the text names both kinds, the first
  // crash and then the repeat out-of-memory.
  EXPECT_EQ(r.process_ended(ProcessEnd::OutOfMemory), RecoveryStep::ShowFailure);
  EXPECT_EQ(r.what_happened(),
            "The web process showing this page crashed or was killed. The page was reloaded once, but its web "
            "process ran out of memory again before the page had loaded.");
  EXPECT_EQ(r.page(), kPage);
}

// The engine's message is quoted inside the failure text, and the first end's kind, out of memory,
// opens it.
TEST(PageRecovery, AFailedReloadShowsTheFailureWithTheEnginesWords) {
  PageRecovery r(kPage);
  r.loaded();
  ASSERT_EQ(r.process_ended(ProcessEnd::OutOfMemory), RecoveryStep::Reload);
  EXPECT_EQ(r.load_failed("Could not connect: Connection refused"), RecoveryStep::ShowFailure);
  EXPECT_EQ(r.what_happened(),
            "The web process showing this page ran out of memory. The page was reloaded once, but loading it "
            "failed: Could not connect: Connection refused.");
  // The engine's text is not a page's worth.
  ASSERT_EQ(r.process_ended(ProcessEnd::Crashed), RecoveryStep::Nothing);
  r.failure_shown();
  // A 100000-character engine message still yields a text under 2000 characters, so the quoted
  // engine text is cut.
  EXPECT_EQ(r.load_failed(std::string(100000, 'x')), RecoveryStep::ShowFailure);
  EXPECT_LT(r.what_happened().size(), 2000u);
}

// With no reload pending, load failures are left alone both before and after the page has loaded.
TEST(PageRecovery, LoadFailuresOfAShownPageAreLeftToTheEngine) {
  PageRecovery r(kPage);
  EXPECT_EQ(r.load_failed("Connection refused"), RecoveryStep::Nothing);
  r.loaded();
  EXPECT_EQ(r.load_failed("Connection refused"), RecoveryStep::Nothing);
}

TEST(PageRecovery, FromTheFailurePageTheReloadButtonStartsOverAndAFailurePageThatCannotStayIsNotLoadedAgain) {
  PageRecovery r(kPage);
  r.loaded();
  ASSERT_EQ(r.process_ended(ProcessEnd::Crashed), RecoveryStep::Reload);
  // A second end before the reload has loaded turns into the failure page.
  ASSERT_EQ(r.process_ended(ProcessEnd::Crashed), RecoveryStep::ShowFailure);
  // The failure page's own process dies before it has loaded: not again.
  EXPECT_EQ(r.process_ended(ProcessEnd::Crashed), RecoveryStep::Nothing);
  // A load failure while the failure page is still pending is ignored as well.
  EXPECT_EQ(r.load_failed("x"), RecoveryStep::Nothing);
  r.failure_shown();
  // The Reload button's load dies or fails: the failure page again, once per showing.
  EXPECT_EQ(r.process_ended(ProcessEnd::Ended), RecoveryStep::ShowFailure);
  // Without a failure_shown in between, a second end gets Nothing, so the failure page is
  // requested at most once per showing.
  EXPECT_EQ(r.process_ended(ProcessEnd::Ended), RecoveryStep::Nothing);
  r.failure_shown();
  EXPECT_EQ(r.load_failed("Connection refused"), RecoveryStep::ShowFailure);
  r.failure_shown();
  // The Reload button's load came through: back to normal.
  r.committed(kPage);
  r.loaded();
  // A commit followed by loaded restores the normal single reload.
  EXPECT_EQ(r.process_ended(ProcessEnd::Crashed), RecoveryStep::Reload);
}

}  // namespace
}  // namespace tw::shell
