/*
 * Tests parse_version, compare_precedence and compare_with_build. Valid texts must round-trip
 * through to_string unchanged, and malformed ones must be refused. Precedence must order a chain
 * of versions in both directions. Build metadata must be ignored by precedence but ordered by the
 * tie-break comparison.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(SemverParse, AcceptsValidVersionsAndWritesThemBackUnchanged) {
  for (const char* text : {"0.0.0", "1.0.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "1.0.0+001", "18446744073709551615.0.0"}) {
    auto v = parse_version(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->to_string(), text);
  }
}

TEST(SemverParse, RejectsMalformedVersions) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a$", "v1.2.3", " 1.2.3", "1.2.3 ", "a.b.c", "-1.2.3",
                           "18446744073709551616.0.0", "1.2.3-é"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
}

// Both results are dereferenced whatever the check reports, so every text passed in here is
// expected to parse.
int cmp(const char* a, const char* b, bool with_build) {
  auto x = parse_version(a), y = parse_version(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  return with_build ? compare_with_build(*x, *y) : compare_precedence(*x, *y);
}

TEST(SemverPrecedence, FollowsTheSemverOrdering) {
  // The ordering example of SemVer 2.0.0, section 11, plus numeric parts.
  const char* chain[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0",
                         "10.0.0"};
  // Each neighbouring pair is checked both ways, so the comparison must be antisymmetric as well
  // as ordered; the condition i + 1 < size stops at the last pair.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(cmp(chain[i], chain[i + 1], false), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(cmp(chain[i + 1], chain[i], false), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Numeric identifiers too long for 64 bits still compare as numbers: the 23-digit value is less
  // than the 24-digit one. The result must be exactly -1, not merely negative.
  EXPECT_EQ(cmp("1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", false), -1);
}

TEST(SemverPrecedence, IgnoresBuildMetadataButTheTieBreakDoesNot) {
  struct Case {
    const char* a;
    const char* b;
    int precedence;
    // Both expectations are exact values of -1, 0 or 1, compared with EXPECT_EQ, so the comparison
    // functions must return signs normalised to those three values.
    int with_build;
  } cases[] = {
      {"1.0.0+2", "1.0.0+1", 0, 1},
      {"1.0.0", "1.0.0+1", 0, -1},  // empty build metadata sorts first
      {"1.0.0+1", "1.0.0+1", 0, 0},
      {"1.0.0+10", "1.0.0+9", 0, 1},      // numerically
      {"1.0.0+a", "1.0.0+1", 0, 1},       // numeric before alphanumeric
      {"1.0.0+1.a", "1.0.0+1", 0, 1},     // a prefix sorts first
      {"1.0.1+0", "1.0.0+9", 1, 1},       // precedence decides before build
      {"1.0.0-rc.1+9", "1.0.0+1", -1, -1},
  };
  // Each pair is compared twice: precedence alone, then with build metadata as the tie-break.
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b, false), c.precedence) << c.a << " vs " << c.b;
    EXPECT_EQ(cmp(c.a, c.b, true), c.with_build) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tw
