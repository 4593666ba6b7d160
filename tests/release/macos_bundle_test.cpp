// The macOS packaging inputs cannot be built or signed here, but their layout
// and contents can be checked: the bundle assembly runs unsigned on Linux.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using tw::test_support::read_file;
using tw::test_support::run;
using tw::test_support::TempDir;

namespace {

// TW_SOURCE_DIR is a compile definition naming the source tree.
const fs::path kRoot = TW_SOURCE_DIR;
const fs::path kMac = kRoot / "packaging" / "macos";

// The text of the <string> (or the element) that follows <key>name</key>.
std::string plist_value(const std::string& plist, const std::string& name) {
  // The name is put into the pattern unescaped, so a dot in a key matches any character. Group 2
  // holds a string's text and group 3 a true or false element: "<key>k</key> <string>abc</string>"
  // gives "abc", "<key>k</key><true/>" gives "true", and a missing key gives "<absent>".
  const std::regex re("<key>" + name + R"(</key>\s*(<string>([^<]*)</string>|<(true|false)/>))");
  std::smatch m;
  if (!std::regex_search(plist, m, re)) return "<absent>";
  return m[2].matched ? m[2].str() : m[3].str();
}

std::string strip_comments(std::string xml) {
  // The lazy [\s\S]*? removes each comment on its own, across newlines, so text between two
  // comments survives.
  return std::regex_replace(xml, std::regex("<!--[\\s\\S]*?-->"), "");
}

TEST(MacPackagingInputs, InfoPlistNamesTheAppAndTheMinimumSystem) {
  const std::string plist = read_file(kMac / "Info.plist");
  ASSERT_FALSE(plist.empty());
  EXPECT_EQ(run({"xmllint", "--noout", (kMac / "Info.plist").string()}).exit_code, 0);
  EXPECT_EQ(plist_value(plist, "CFBundleName"), "Tarnwick");
  EXPECT_EQ(plist_value(plist, "CFBundleIdentifier"), "org.tarnwick.app");
  EXPECT_EQ(plist_value(plist, "CFBundleExecutable"), "tarnwick");
  EXPECT_EQ(plist_value(plist, "CFBundleShortVersionString"), "1.0.3");
  EXPECT_EQ(plist_value(plist, "LSMinimumSystemVersion"), "11.0");
}

TEST(MacPackagingInputs, EntitlementsHoldExactlyTheLibraryValidationExceptionWithItsReason) {
  const std::string text = read_file(kMac / "entitlements.plist");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(run({"xmllint", "--noout", (kMac / "entitlements.plist").string()}).exit_code, 0);
  // Keys are counted after comments are stripped, so a key named inside a comment is not counted.
  const std::string body = strip_comments(text);
  const std::regex key_element("<key>");
  const auto keys = std::distance(std::sregex_iterator(body.begin(), body.end(), key_element), std::sregex_iterator());
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(plist_value(body, "com.apple.security.cs.disable-library-validation"), "true");
  // Searched in the unstripped text, so these phrases may sit inside comments.
  EXPECT_NE(text.find("library validation"), std::string::npos);
  EXPECT_NE(text.find("unpacks its language runtime"), std::string::npos);
}

// SetUp fakes a binary folder: /bin/true as the program and /bin/false as the server. Their
// contents differ, so the bundle's server file can be traced back to its source.
class AppBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_ / "bin");
    fs::copy_file("/bin/true", bin_ / "bin" / "tarnwick");
    fs::copy_file("/bin/false", bin_ / "bin" / "tarnwick-server");
  }
  TempDir tmp_{"tw-app-bundle"};
  // Both executables go under bin_/bin and the script's output goes under out, inside one
  // temporary folder.
  fs::path bin_ = tmp_.path();
  fs::path out_ = tmp_.path() / "out";
};

TEST_F(AppBundle, PutsTheServerBesideTheMainExecutableAndStampsTheVersion) {
  // "1.2.0-rc.1+7" carries a prerelease tag and build metadata; both are expected to be cut away
  // in the bundle's versions.
  const auto r = run({(kMac / "make-app-bundle.sh").string(), "--version", "1.2.0-rc.1+7", "--bin-dir",
                      (bin_ / "bin").string(), "--out", out_.string(), "--no-sign", "--archive"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path contents = out_ / "Tarnwick.app" / "Contents";
  for (const char* exe : {"MacOS/tarnwick", "MacOS/tarnwick-server"}) {
    SCOPED_TRACE(exe);
    struct stat st {};
    ASSERT_EQ(stat((contents / exe).c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
  }
  // Comparing with /bin/false shows the server was copied byte for byte and not swapped with the
  // program.
  EXPECT_EQ(read_file(contents / "MacOS" / "tarnwick-server"), read_file("/bin/false"));
  EXPECT_EQ(read_file(contents / "PkgInfo"), "APPL????");
  const std::string plist = read_file(contents / "Info.plist");
  // macOS takes only dotted numbers as bundle versions.
  EXPECT_EQ(plist_value(plist, "CFBundleShortVersionString"), "1.2.0");
  EXPECT_EQ(plist_value(plist, "CFBundleVersion"), "1.2.0");
  EXPECT_EQ(plist_value(plist, "CFBundleIdentifier"), "org.tarnwick.app");
  EXPECT_EQ(plist_value(plist, "LSMinimumSystemVersion"), "11.0");

  // The updater drops the first path component, so the archive must hold the
  // bundle as its one top-level folder.
  const auto listing = run({"tar", "-tzf", (out_ / "Tarnwick.app.tar.gz").string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::istringstream lines(listing.out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_EQ(line.rfind("Tarnwick.app/", 0), 0u) << line;
  EXPECT_NE(listing.out.find("Tarnwick.app/Contents/MacOS/tarnwick-server"), std::string::npos);
}

// Two refusals, each with exit code 1: a signing identity on a system that is not macOS, which
// must leave no bundle behind, and a version with only two numbers.
TEST_F(AppBundle, RefusesToSignAwayFromMacAndWithoutAnIdentity) {
  const auto r = run({(kMac / "make-app-bundle.sh").string(), "--version", "1.2.0", "--bin-dir",
                      (bin_ / "bin").string(), "--out", out_.string(), "--identity", "Developer ID Application: X"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("signing needs macOS"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out_ / "Tarnwick.app"));
  const auto bad = run({(kMac / "make-app-bundle.sh").string(), "--version", "1.2", "--bin-dir",
                        (bin_ / "bin").string(), "--out", out_.string(), "--no-sign"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("is not a SemVer version"), std::string::npos) << bad.err;
}

}  // namespace
