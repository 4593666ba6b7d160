// scripts/release refuses what would make a release the installed updater
// cannot take, and does so before it builds anything. Every case here stops
// before the build (a refusal, or --dry-run), so the suite takes seconds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using tw::test_support::RunOptions;
using tw::test_support::RunResult;
using tw::test_support::TempDir;

namespace {

// Built from the TW_SOURCE_DIR macro, so both the script run and the settings file read come from
// that source tree.
const fs::path kRoot = TW_SOURCE_DIR;
const fs::path kScript = kRoot / "scripts" / "release";

class ReleaseScript : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every case shares one set of keys. "signing" is the default
  // pair, and "other" is an unrelated pair for the mismatch case. "locked" has a password. The
  // files written afterwards are deliberately bad inputs. A failed ASSERT here stops setup early.
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>("tw-release-keys");
    const fs::path d = keys_->path();
    for (const char* name : {"signing", "other"}) {
      // -W makes a pair with no password, so generation needs no input on standard input.
      const auto r = tw::test_support::run({"minisign", "-G", "-W", "-p", (d / (std::string(name) + ".pub")).string(),
                                            "-s", (d / (std::string(name) + ".key")).string()});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    RunOptions with_password;
    // The password appears twice because minisign asks for it and then for a confirmation when it
    // generates a key.
    with_password.stdin_text = "secret words\nsecret words\n";
    const auto r = tw::test_support::run(
        {"minisign", "-G", "-p", (d / "locked.pub").string(), "-s", (d / "locked.key").string()}, with_password);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // "lonely" does two jobs: passed as --key it is a folder rather than a file, and the secret
    // key copied into it has no .pub beside it.
    fs::create_directory(d / "lonely");
    fs::copy_file(d / "signing.key", d / "lonely" / "signing.key");
    // The file has a comment line like a real key but no key data, so both the secret-key and
    // public-key checks must reject it.
    ASSERT_TRUE(tw::test_support::write_file(d / "not-a-key.pub", "untrusted comment: x\nhello\n"));
    ASSERT_TRUE(tw::test_support::write_file(d / "right-password", "secret words\n"));
    ASSERT_TRUE(tw::test_support::write_file(d / "wrong-password", "guess\n"));
  }
  // Dropping keys_ ends the key folder's lifetime after the last case.
  static void TearDownTestSuite() { keys_.reset(); }

  // Only builds a path. Names such as missing.key and nowhere are never created, and the refusal
  // cases rely on that.
  static fs::path key(const std::string& file) { return keys_->path() / file; }

  // Runs the script with the usual arguments; `extra` replaces or adds to them.
  static RunResult release(const std::string& version, std::vector<std::string> extra = {},
                           const RunOptions& options = {}) {
    // The version always goes in argv[1], so this helper cannot produce a call with no version.
    std::vector<std::string> argv = {kScript.string(), version};
    // Only the option name is matched. Passing {"--base-url", ""} suppresses the default URL and
    // leaves the empty value for the script to refuse.
    bool has_key = false, has_url = false;
    for (const auto& a : extra) {
      has_key = has_key || a == "--key";
      has_url = has_url || a == "--base-url";
    }
    if (!has_key) argv.insert(argv.end(), {"--key", key("signing.key").string()});
    if (!has_url) argv.insert(argv.end(), {"--base-url", "https://releases.example.org/tarnwick"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Always last, so any call that gets past the checks stops before building.
    argv.push_back("--dry-run");
    return tw::test_support::run(argv, options);
  }

  static std::unique_ptr<TempDir> keys_;
};
std::unique_ptr<TempDir> ReleaseScript::keys_;

// Every expectation below hard-codes 1.0.3 as the current version. If the settings change, this
// case fails and names the cause.
TEST_F(ReleaseScript, SettingsHoldTheVersionTheseCasesAreWrittenAgainst) {
  const auto settings = nlohmann::json::parse(tw::test_support::read_file(kRoot / "config" / "tarnwick.conf.json"));
  ASSERT_EQ(settings.at("version"), "1.0.3");
}

struct Refusal {
  const char* what;
  std::string version;
  std::vector<std::string> extra;
  // 1 for an input the script refuses, 2 for a malformed command line, going by the cases below.
  int exit_code;
  std::string message;  // a part of the one line on standard error
};

TEST_F(ReleaseScript, RefusesWithAClearMessage) {
  const std::vector<Refusal> cases = {
      {"missing key", "1.0.4", {"--key", key("missing.key").string()}, 1,
       "release: the secret key " + key("missing.key").string() + " does not exist"},
      {"key is a folder", "1.0.4", {"--key", key("lonely").string()}, 1, "is not a readable file"},
      {"key is not a key", "1.0.4", {"--key", key("not-a-key.pub").string()}, 1, "is not a minisign secret key"},
      {"no public key beside the secret key", "1.0.4", {"--key", key("lonely/signing.key").string()}, 1,
       "no public key beside " + key("lonely/signing.key").string()},
      {"public key that is not one", "1.0.4", {"--pubkey", key("not-a-key.pub").string()}, 1,
       "is not a minisign public key"},
      {"public key of another pair", "1.0.4", {"--pubkey", key("other.pub").string()}, 1,
       "the public key " + key("other.pub").string() + " does not belong to the secret key"},
      {"wrong password", "1.0.4",
       {"--key", key("locked.key").string(), "--password-file", key("wrong-password").string()}, 1,
       "Wrong password"},
      {"missing password file", "1.0.4",
       {"--key", key("locked.key").string(), "--password-file", key("nowhere").string()}, 1,
       "is not a readable file"},
      {"base URL not http", "1.0.4", {"--base-url", "ftp://example.org/x"}, 1, "is not an http(s) folder address"},
      {"base URL with a query", "1.0.4", {"--base-url", "https://example.org/x?y=1"}, 1,
       "is not an http(s) folder address"},
      {"endpoint over http", "1.0.4", {"--endpoint", "http://example.org/tarnwick/latest.json"}, 1,
       "must be an https address whose path is /tarnwick/latest.json"},
      {"endpoint with another path", "1.0.4", {"--endpoint", "https://example.org/latest.json"}, 1,
       "must be an https address whose path is /tarnwick/latest.json"},
      {"no base URL", "1.0.4", {"--base-url", ""}, 2, "--base-url needs a value"},
      {"no version", "", {}, 2, "no version given"},
      {"unknown option", "1.0.4", {"--sign-twice"}, 2, "unknown option --sign-twice"},
      {"two versions", "1.0.4", {"1.0.5"}, 2, "more than one version given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> extra = c.extra;
    RunResult r;
    // An empty version must be left out, not passed as an empty argument, so this call bypasses
    // release(). It has no --dry-run, but the refusal happens before any build.
    if (c.version.empty()) {
      r = tw::test_support::run({kScript.string(), "--key", key("signing.key").string(), "--base-url", "https://x.org/"});
    } else {
      r = release(c.version, extra);
    }
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refusal writes only its message to standard error and nothing to standard output.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ReleaseScript, RefusesVersionsThatAreNotSemVer) {
  // 18446744073709551616 is one more than the limit named in the too-big message. The script may
  // reject it under either wording, so both are accepted below.
  for (const std::string v : {"1.0", "1.0.4.1", "v1.0.4", "01.0.4", "1.00.4", "1.0.4-", "1.0.4+", "1.0.4-01",
                              "1.0.4-a..b", "1.0.4+a..b", "1.0.4-rc_1", " 1.0.4", "1.0.4\n", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(v);
    const auto r = release(v);
    EXPECT_EQ(r.exit_code, 1);
    const bool not_semver = r.err.find("is not a SemVer version") != std::string::npos;
    const bool too_big = r.err.find("has a number above 18446744073709551615") != std::string::npos;
    EXPECT_TRUE(not_semver || too_big) << r.err;
  }
}

// "Above" is the installed updater's order: precedence, a pre-release below
// its release, and build metadata as the last tie-break.
TEST_F(ReleaseScript, AcceptsOnlyVersionsAboveTheCurrentOneUnlessForced) {
  struct Case {
    const char* version;
    bool above;
  };
  // Examples: 1.0.3+1 is above 1.0.3 only through the build-metadata tie-break. 1.0.3-rc.1 and
  // 1.0.3-alpha+9 are below because a pre-release ranks under its release. 1.0.10 is above 1.0.4
  // because parts compare as numbers, not as text.
  const Case cases[] = {
      {"1.0.4", true},          {"1.0.10", true},         {"1.1.0", true},
      {"2.0.0-alpha", true},    {"1.0.4-rc.1", true},     {"1.0.3+1", true},
      {"18446744073709551615.0.0", true},                 {"1.0.3", false},
      {"1.0.2", false},         {"1.0.3-rc.1", false},    {"0.99.99", false},
      {"1.0.3-alpha+9", false}, {"0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto plain = release(c.version);
    if (c.above) {
      EXPECT_EQ(plain.exit_code, 0) << plain.err;
      // The dry-run summary line on standard output shows both the new and the current version.
      EXPECT_NE(plain.out.find(std::string("version:    ") + c.version + " (current 1.0.3)"), std::string::npos)
          << plain.out;
    } else {
      EXPECT_EQ(plain.exit_code, 1);
      EXPECT_NE(plain.err.find(std::string("release: version ") + c.version +
                               " is not above the current version 1.0.3 (config/tarnwick.conf.json); use --force"),
                std::string::npos)
          << plain.err;
      // With --force the same version passes, and the script still warns on standard error.
      const auto forced = release(c.version, {"--force"});
      EXPECT_EQ(forced.exit_code, 0) << forced.err;
      EXPECT_NE(forced.err.find("warning: " + std::string(c.version) + " is not above"), std::string::npos);
    }
  }
}

TEST_F(ReleaseScript, TakesTheSiblingPublicKeyAndThePasswordFromAFileOrStandardInput) {
  // No --pubkey is given, so the script must find signing.pub next to signing.key.
  const auto sibling = release("1.0.4");
  EXPECT_EQ(sibling.exit_code, 0) << sibling.err;
  EXPECT_NE(sibling.out.find("public key: " + key("signing.pub").string()), std::string::npos) << sibling.out;

  const auto from_file =
      release("1.0.4", {"--key", key("locked.key").string(), "--password-file", key("right-password").string()});
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;

  RunOptions piped;
  piped.stdin_text = "secret words\n";
  // Without a terminal and without a password flag, minisign's own habit:
  // the password is the first line of standard input.
  const auto from_stdin = release("1.0.4", {"--key", key("locked.key").string()}, piped);
  EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
}

}  // namespace
