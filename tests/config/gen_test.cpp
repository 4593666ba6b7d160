// The generator run by hand on copies of the sources: a literal that would not
// parse fails the build with the file and the value named, and the build
// options reach the generated tables.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using tw::test_support::read_file;
using tw::test_support::TempDir;
using tw::test_support::write_file;

// The source tree, set by the build; the settings, the capability, the catalogues and the icons
// are read from it.
const fs::path kSource = TW_SOURCE_DIR;

// Copies of the settings and the capability in a temporary folder, the
// catalogue and icons taken from the tree.
struct Sources {
  // Members are initialised in declaration order, so dir exists before the three paths below are
  // built from it.
  TempDir dir{"tw-config-gen"};
  fs::path settings = dir.path() / "tarnwick.conf.json";
  fs::path capability = dir.path() / "default.json";
  fs::path out = dir.path() / "config_gen.cpp";

  // Copies the two sources a test may edit into the temporary folder, so the tree itself is never
  // changed; copy_file fails if a target already exists.
  Sources() {
    fs::copy_file(kSource / "config/tarnwick.conf.json", settings);
    fs::copy_file(kSource / "config/capabilities/default.json", capability);
  }

  // Rewrites one value inside a JSON file, addressed by a JSON pointer such as
  // "/plugins/updater/endpoints/0". ordered_json keeps the members in file order when the file is
  // written back with a two-space indent.
  void set(const fs::path& file, const std::string& pointer, const Json& value) {
    Json j = Json::parse(read_file(file));
    j[Json::json_pointer(pointer)] = value;
    write_file(file, j.dump(2));
  }

  // Runs the generator on the copies, with --root at the source tree, and passes each file in
  // config/permissions as a --catalogue; extra arguments go last.
  tw::test_support::RunResult generate(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {TW_CONFIG_GEN, "--settings", settings.string(), "--root", kSource.string(),
                                     "--capability", capability.string(), "--out", out.string()};
    // A directory iterator gives no fixed order, so the order of the catalogues on the command
    // line can vary.
    for (const auto& e : fs::directory_iterator(kSource / "config/permissions")) {
      argv.push_back("--catalogue");
      argv.push_back(e.path().string());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tw::test_support::run(argv);
  }
};

// A separate Base64 encoder with padding, used to build --pubkey values for the generator.
std::string base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes is packed into a 24-bit number and split into four 6-bit
  // indices into k; the loop stops when fewer than three bytes remain.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {k[(n >> 18) & 63], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  // One leftover byte gives two characters and "==": for "A", n is 0x410000, and both top 6-bit
  // fields are 16, giving "QQ==". Two leftover bytes give three characters and one "=".
  if (bytes.size() - i == 1) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {k[(n >> 18) & 63], k[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {k[(n >> 18) & 63], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

// The sources as they are must generate without error, and the output must define construct() and
// still carry the placeholder key.
TEST(ConfigGenerator, AcceptsTheSourcesAsTheyAre) {
  Sources s;
  auto r = s.generate();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string text = read_file(s.out);
  EXPECT_NE(text.find("Config construct()"), std::string::npos);
  EXPECT_NE(text.find("REPLACE_THIS_PUBKEY_WHEN_RELEASES_START"), std::string::npos);
}

struct BadLiteral {
  const char* name;
  // Selects the capability copy instead of the settings copy.
  bool in_capability;
  // JSON pointer of the value to replace.
  const char* pointer;
  Json value;
  const char* says;  // the value as the message shows it
};

class ConfigGeneratorBadLiteral : public ::testing::TestWithParam<BadLiteral> {};

// Each case puts one bad value into a copy of the settings or the capability. The generator must
// exit with 1 and name that file and the value. It must also leave no output file, even though a
// stale one was written first.
TEST_P(ConfigGeneratorBadLiteral, FailsNamingTheFileAndTheValue) {
  const BadLiteral& c = GetParam();
  Sources s;
  // A table left over from an earlier run must not survive a failed one.
  write_file(s.out, "stale");
  fs::path file = c.in_capability ? s.capability : s.settings;
  s.set(file, c.pointer, c.value);
  auto r = s.generate();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(s.out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigGeneratorBadLiteral,
    ::testing::Values(
        BadLiteral{"version_not_semver", false, "/version", "1.0.x", "\"1.0.x\""},
        BadLiteral{"version_leading_zero", false, "/version", "1.00.3", "\"1.00.3\""},
        BadLiteral{"version_empty_prerelease", false, "/version", "1.0.3-", "\"1.0.3-\""},
        BadLiteral{"frontend_unclosed_bracket", false, "/build/frontendDist", "http://[::1", "\"http://[::1\""},
        BadLiteral{"frontend_not_web", false, "/build/frontendDist", "ftp://localhost:8100/",
                   "\"ftp://localhost:8100/\""},
        BadLiteral{"dev_url_with_space", false, "/build/devUrl", "http://local host:8100/",
                   "\"http://local host:8100/\""},
        BadLiteral{"endpoint_plain_http", false, "/plugins/updater/endpoints/0",
                   "http://releases.tarnwick.org/tarnwick/latest.json",
                   "\"http://releases.tarnwick.org/tarnwick/latest.json\""},
        BadLiteral{"endpoint_garbage", false, "/plugins/updater/endpoints/0", "releases", "\"releases\""},
        BadLiteral{"icon_missing", false, "/bundle/icon/1", "icons/nothing.png", "\"icons/nothing.png\""},
        BadLiteral{"default_icon_wrong_size", false, "/app/defaultWindowIcon", "icons/128x128.png",
                   "\"icons/128x128.png\""},
        BadLiteral{"version_wrong_type", false, "/version", 103, "103"},
        BadLiteral{"window_pattern_with_space", true, "/windows/0", "main window", "\"main window\""},
        BadLiteral{"window_pattern_empty", true, "/windows/0", "", "\"\""},
        BadLiteral{"unknown_permission", true, "/permissions/0", "core:window:allow-fly",
                   "\"core:window:allow-fly\""}),
    [](const auto& p) { return std::string(p.param.name); });

// Extra generator arguments and the text that its error message must contain.
struct BadOption {
  const char* name;
  std::vector<std::string> args;
  const char* says;
};

// Builds the text of a public-key file, a comment line followed by the Base64 of the key bytes;
// the cases vary those bytes to reach each check.
std::string pub_file(const std::string& key_bytes) {
  return "untrusted comment: minisign public key 0123456789ABCDEF\n" + base64(key_bytes) + "\n";
}

class ConfigGeneratorBadOption : public ::testing::TestWithParam<BadOption> {};

// No source is changed here; only the options are bad. The generator must exit with 1, name the
// option and its value, and write no output.
TEST_P(ConfigGeneratorBadOption, FailsNamingTheOptionAndTheValue) {
  const BadOption& c = GetParam();
  Sources s;
  auto r = s.generate(c.args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(s.out));
}

// A key of 2 + 39 = 41 bytes is refused with its byte count named. A 2 + 40 byte key with the
// wrong first two letters is refused for its prefix. The key line alone, without the file around
// it, is refused naming the option. An http endpoint without --insecure-transport is refused as
// not https.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigGeneratorBadOption,
    ::testing::Values(
        BadOption{"pubkey_not_base64", {"--pubkey", "not*base64"}, "TARNWICK_UPDATER_PUBKEY: \"not*base64\""},
        BadOption{"pubkey_one_line", {"--pubkey", base64("RWQ=\n")}, "fewer than two lines"},
        BadOption{"pubkey_no_comment", {"--pubkey", base64("comment\n" + base64("Ed" + std::string(40, 'k')))},
                  "untrusted comment"},
        BadOption{"pubkey_short_key", {"--pubkey", base64(pub_file("Ed" + std::string(39, 'k')))}, "41 bytes"},
        BadOption{"pubkey_wrong_algorithm", {"--pubkey", base64(pub_file("ED" + std::string(40, 'k')))},
                  "does not start with \"Ed\""},
        BadOption{"pubkey_is_the_key_line_only", {"--pubkey", base64("Ed" + std::string(40, 'k'))},
                  "TARNWICK_UPDATER_PUBKEY"},
        BadOption{"version_not_semver", {"--version", "1.1"}, "TARNWICK_VERSION: \"1.1\""},
        BadOption{"endpoint_not_url", {"--endpoint", "http//x"}, "TARNWICK_UPDATER_ENDPOINT"},
        BadOption{"endpoint_http_without_insecure_transport",
                  {"--endpoint", "http://127.0.0.1:9/tarnwick/latest.json"},
                  "TARNWICK_UPDATER_ENDPOINT: endpoint \"http://127.0.0.1:9/tarnwick/latest.json\" is not https"}),
    [](const auto& p) { return std::string(p.param.name); });

// Runs the generator with all four options and checks that they reach the output: the exact
// updater section text, the parsed version, and no trace of the placeholder key.
TEST(ConfigGenerator, PutsTheBuildOptionsIntoTheUpdaterSectionAndTheVersion) {
  Sources s;
  // A real key from minisign itself, passed as the release script would.
  auto keys = tw::test_support::run({"minisign", "-G", "-W", "-p", (s.dir.path() / "k.pub").string(), "-s",
                                (s.dir.path() / "k.key").string()});
  // The key pair is written into the temporary folder, so it is removed along with it.
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  // pub is the Base64 of the whole public-key file, the form that --pubkey takes.
  std::string pub = base64(read_file(s.dir.path() / "k.pub"));
  // Wrapped as `base64` prints it by default: the whitespace is dropped.
  std::string wrapped = pub.substr(0, 76) + "\n" + pub.substr(76) + "\n";

  // The wrapped value with line breaks must come out as the unwrapped pub. The http endpoint is
  // accepted only because --insecure-transport is also given.
  auto r = s.generate({"--pubkey", wrapped, "--version", "2.0.0-rc.1+b5", "--endpoint",
                       "http://127.0.0.1:9/tarnwick/latest.json", "--insecure-transport"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string text = read_file(s.out);
  Json expected = {{"endpoints", {"http://127.0.0.1:9/tarnwick/latest.json"}},
                   {"pubkey", pub},
                   {"dangerousInsecureTransportProtocol", true}};
  // dump with no indent gives the compact text; ordered_json keeps insertion order, so the
  // generator must write these members in this order.
  std::string section = expected.dump();
  // The section is compiled in as text, with its quotes escaped.
  std::string escaped;
  // Escapes only quotes and backslashes: {"a":1} becomes {\"a\":1}.
  for (char ch : section) {
    if (ch == '"' || ch == '\\') escaped += '\\';
    escaped += ch;
  }
  EXPECT_NE(text.find(escaped), std::string::npos) << text.substr(0, 2000);
  // The version appears as a SemVer initialiser whose pre-release and build parts are string_views
  // with explicit lengths: 4 for rc.1 and 2 for b5.
  EXPECT_NE(text.find("SemVer{2u, 0u, 0u, std::string_view(\"rc.1\", 4), std::string_view(\"b5\", 2)}"),
            std::string::npos);
  // With a real key given, the placeholder must not appear anywhere in the output.
  EXPECT_EQ(text.find("REPLACE_THIS_PUBKEY_WHEN_RELEASES_START"), std::string::npos);
}

}  // namespace
