/*
 * Tests for the update manifest: each case parses JSON text into a Manifest, then picks a platform
 * entry or compares versions. `parse` runs text through Json::parse and then parse_manifest, so
 * JSON syntax errors and manifest errors both come back as a failed Result. choose_platform reads
 * only a Manifest that parsed successfully. is_newer works on versions from parse_version and
 * needs no manifest.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace tw::update {
namespace {

// The os, architecture and bundle kind; with no target, the expected error shows the keys tried
// are "darwin-aarch64-app" and then "darwin-aarch64".
const Platform kMac{"darwin", "aarch64", "app"};

Result<Manifest> parse(const char* text) { return parse_manifest(Json::parse(text)); }

// "vv1.2.3-rc.1" must come out as "1.2.3-rc.1", so both leading v's are stripped. The ".500"
// fraction is printed as ".5" with the offset kept. The raw JSON must equal the parsed text and
// still begin with "zeta", so the received key order is kept, not sorted.
TEST(Manifest, ReadsAValidManifestAndKeepsItExactlyAsReceived) {
  const char* text =
      R"({"zeta":1,"version":"vv1.2.3-rc.1","notes":"Fixes","pub_date":"2024-01-15T08:30:05.500+01:00",)"
      R"("platforms":{"linux-x86_64":{"url":"https://e.test/l.tgz","signature":"s1","extra":true},)"
      R"("darwin-aarch64":{"url":"https://e.test/d.tgz","signature":"s2"}}})";
  auto m = parse(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version.to_string(), "1.2.3-rc.1");
  EXPECT_EQ(m->notes, "Fixes");
  ASSERT_TRUE(m->pub_date);
  EXPECT_EQ(format_rfc3339(*m->pub_date), "2024-01-15T08:30:05.5+01:00");
  EXPECT_EQ(m->raw.dump(), Json::parse(text).dump());
  EXPECT_EQ(m->raw.begin().key(), "zeta");
}

// A case with a message must match it exactly; a nullptr case only has to fail.
TEST(Manifest, RejectsInvalidManifestsWithTheQuotedMessages) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"url":"https://e.test/a","signature":"s"})", "missing field `version`"},
      {R"({"version":"1.0.0","name":"1.0.0","url":"https://e.test/a","signature":"s"})", "duplicate field `version`"},
      {R"({"version":"1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":null,"signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://e.test/a"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","pub_date":"yesterday","url":"https://e.test/a","signature":"s"})",
       "invalid value for `pub_date`: expected a four-digit year followed by '-'"},
      {R"({"version":"1.0","url":"https://e.test/a","signature":"s"})", nullptr},
      {R"({"version":1,"url":"https://e.test/a","signature":"s"})", nullptr},
      {R"({"version":"1.0.0","notes":5,"url":"https://e.test/a","signature":"s"})", nullptr},
      {R"({"version":"1.0.0","url":"not a url","signature":"s"})", nullptr},
      {R"({"version":"1.0.0","platforms":[]})", nullptr},
      {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://e.test/a"}}})", nullptr},
      {R"({"version":"1.0.0","platforms":{"x":{"url":"relative/path","signature":"s"}}})", nullptr},
      {R"(["version","1.0.0"])", nullptr},
  };
  for (const auto& c : cases) {
    auto m = parse(c.json);
    ASSERT_FALSE(m) << c.json;
    if (c.message) {
      EXPECT_EQ(m.error(), c.message) << c.json;
    }
  }
}

// "name" can stand in for "version" and its leading v is stripped; when a platforms object is
// given, top_level stays empty.
TEST(Manifest, AcceptsNameInPlaceOfVersionAndIgnoresTopLevelArchiveWithPlatforms) {
  auto m = parse(R"({"name":"v2.0.0","platforms":{"darwin-aarch64":{"url":"https://e.test/a","signature":"s"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version.to_string(), "2.0.0");
  EXPECT_FALSE(m->top_level);
}

// Without a target, the keys are tried in order and "-app" wins even when it comes later in the
// object. With a target, only that exact key is looked up and there is no fallback.
TEST(ManifestPlatform, ChoosesTheEntryByTargetOrFallbackKeysInOrder) {
  struct Case {
    const char* platforms;
    std::optional<std::string> target;
    const char* url_or_error;
  } cases[] = {
      {R"({"darwin-aarch64":{"url":"https://e.test/2","signature":"s"},"darwin-aarch64-app":{"url":"https://e.test/1","signature":"s"}})",
       std::nullopt, "https://e.test/1"},
      {R"({"darwin-aarch64":{"url":"https://e.test/2","signature":"s"}})", std::nullopt, "https://e.test/2"},
      {R"({"darwin-x86_64":{"url":"https://e.test/3","signature":"s"}})", std::nullopt,
       "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found in the response "
       "`platforms` object"},
      {R"({"darwin-x86_64":{"url":"https://e.test/3","signature":"s"}})", "darwin-x86_64", "https://e.test/3"},
      {R"({"darwin-aarch64":{"url":"https://e.test/2","signature":"s"}})", "darwin",
       "the platform `darwin` was not found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    // Each platforms object is wrapped in a minimal manifest, so only the choice of entry is being
    // tested.
    auto m = parse_manifest(Json{{"version", "1.0.0"}, {"platforms", Json::parse(c.platforms)}});
    ASSERT_TRUE(m) << m.error();
    auto e = choose_platform(*m, c.target, kMac);
    EXPECT_EQ(e ? e->url : e.error(), c.url_or_error) << c.platforms;
  }
  // A top-level url and signature are returned whatever target is asked for, even one that names
  // no platform.
  auto top = parse(R"({"version":"1.0.0","url":"https://e.test/top","signature":"sig"})");
  ASSERT_TRUE(top);
  auto e = choose_platform(*top, "anything", kMac);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->url, "https://e.test/top");
  EXPECT_EQ(e->signature, "sig");
}

// Without downgrades only a higher version counts. With downgrades, any different version counts
// (1.0.2 over 1.0.3 is true) but an equal one does not. Build metadata is compared (1.0.0+2 beats
// 1.0.0+1), and a pre-release ranks below its release.
TEST(ManifestNewer, ComparesWithAndWithoutDowngrades) {
  struct Case {
    const char* candidate;
    const char* current;
    bool downgrades;
    bool newer;
  } cases[] = {
      {"1.0.4", "1.0.3", false, true},   {"1.0.3", "1.0.3", false, false}, {"1.0.3", "1.0.3", true, false},
      {"1.0.2", "1.0.3", false, false},  {"1.0.2", "1.0.3", true, true},   {"1.0.0+2", "1.0.0+1", false, true},
      {"1.0.0+1", "1.0.0+2", false, false}, {"1.0.0+1", "1.0.0+2", true, true}, {"1.0.3-rc.1", "1.0.3", false, false},
      {"1.0.3", "1.0.3-rc.1", false, true},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.candidate), b = parse_version(c.current);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(is_newer(*a, *b, c.downgrades), c.newer) << c.candidate << " over " << c.current << " downgrades "
                                                       << c.downgrades;
  }
}

}  // namespace
}  // namespace tw::update
