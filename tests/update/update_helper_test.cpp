// The install request between the program and the privileged helper, and the
// helper itself run for real as root (never through pkexec): it installs only
// over a Tarnwick installation, with that installation's mode and owner
// whatever the request claims.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "update/elevated_request.hpp"
#include "update/extract.hpp"
#include "tests/update/support.hpp"
#include "base/tool.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// Values chosen to strain the encoding: paths with spaces, a uid above the signed 32-bit range, a
// listing key with quotes, an apostrophe and UTF-8 bytes, and one entry of each kind.
ElevatedInstall sample() {
  ElevatedInstall m;
  m.bundle = "/opt/tarnwick/lib/tarnwick";
  m.unpacked = "/tmp/x y/.tarnwick.update-new-abc123";
  m.mode = 0755;
  m.uid = 4000000000u;
  m.gid = 7;
  m.required = {"tarnwick", "tarnwick-server"};
  m.listing["tarnwick"] = {TreeEntry::Kind::File, 0755, std::string(64, 'a'), ""};
  m.listing["it's \"odd\"/\xC3\xA9"] = {TreeEntry::Kind::Folder, 0700, "", ""};
  m.listing["current"] = {TreeEntry::Kind::Link, 0, "", "../x"};
  return m;
}

TEST(ElevatedRequest, RoundTripsEveryMember) {
  const ElevatedInstall m = sample();
  auto back = decode_elevated_request(encode_elevated_request(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->bundle, m.bundle);
  EXPECT_EQ(back->unpacked, m.unpacked);
  EXPECT_EQ(back->mode, m.mode);
  EXPECT_EQ(back->uid, m.uid);
  EXPECT_EQ(back->gid, m.gid);
  EXPECT_EQ(back->required, m.required);
  EXPECT_EQ(back->listing, m.listing);
}

// What pkexec is given: the helper's path, so polkit picks the update
// action, and the request as one argument.
TEST(ElevatedRequest, PkexecCallNamesTheHelperAndCarriesTheRequest) {
  const ElevatedInstall m = sample();
  const auto argv = elevated_helper_argv(m, "/usr/libexec/tarnwick/tarnwick-update-helper");
  // The request travels as one argument, so spaces in its paths cannot split it into several.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "pkexec");
  EXPECT_EQ(argv[1], "/usr/libexec/tarnwick/tarnwick-update-helper");
  EXPECT_EQ(argv[2], "--install");
  auto back = decode_elevated_request(argv[3]);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->listing, m.listing);
}

TEST(ElevatedRequest, RefusesWhatCouldReachOutsideTheBundle) {
  const std::string good = encode_elevated_request(sample());
  // with() replaces one top-level member of a request that decodes, and entry() adds one listing
  // entry. Each case therefore differs from an accepted request in one respect only.
  auto with = [&](const std::string& key, const nlohmann::json& value) {
    auto j = nlohmann::json::parse(good);
    j[key] = value;
    return j.dump();
  };
  auto entry = [&](const std::string& path, const nlohmann::json& e) {
    auto j = nlohmann::json::parse(good);
    j["listing"][path] = e;
    return j.dump();
  };
  // A well-formed file entry with a lower-case 64-digit hash, so the path-shape cases fail on the
  // path alone.
  const nlohmann::json file = {{"kind", "file"}, {"mode", 0644}, {"sha256", std::string(64, '0')}};
  // "nested deeper" splices a member holding three nested arrays in after the valid request's
  // opening brace. "nested to the size limit" is exactly kMaxElevatedRequest bytes of brackets, so
  // it is refused for its depth rather than its size.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not json", "{"},
      {"an array", "[]"},
      {"too large", std::string(kMaxElevatedRequest + 1, ' ')},
      {"nested deeper than a request", "{\"x\":[[[1]]]," + good.substr(1)},
      {"nested to the size limit", std::string(kMaxElevatedRequest / 2, '[') + std::string(kMaxElevatedRequest / 2, ']')},
      {"relative bundle", with("bundle", "opt/tarnwick")},
      {"bundle with ..", with("bundle", "/opt/../etc")},
      {"root as bundle", with("bundle", "/")},
      {"unpacked with .", with("unpacked", "/tmp/./x")},
      {"mode too big", with("mode", 010000)},
      {"negative uid", with("uid", -1)},
      {"uid above 32 bits", with("uid", 1ull << 32)},
      {"required outside", with("required", {"../../etc/passwd"})},
      {"entry with ..", entry("a/../../b", file)},
      {"absolute entry", entry("/etc/passwd", file)},
      {"empty component", entry("a//b", file)},
      {"file without hash", entry("a", {{"kind", "file"}, {"mode", 0644}})},
      {"upper-case hash", entry("a", {{"kind", "file"}, {"mode", 0644}, {"sha256", std::string(64, 'A')}})},
      {"unknown kind", entry("a", {{"kind", "device"}})},
      {"link without target", entry("a", {{"kind", "link"}})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_elevated_request(c.text)) << c.what;
  }
}

// A root-owned installation {parent}/tarnwick with a given mode and owner,
// and a new version unpacked elsewhere with its listing.
struct Installed {
  // The bundle gets mode 0751 and an owner that no account has, both differing from what request()
  // asks for. The tests can then tell whose mode and owner the helper applied. listing is filled
  // by extract_archive from the archive written here.
  Installed() {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    parent = dir / "lib";
    fs::create_directories(parent);
    bundle = parent + "/tarnwick";
    write_file(bundle + "/tarnwick", "old program");
    write_file(bundle + "/tarnwick-server", "old server");
    ::chmod(bundle.c_str(), 0751);
    owner = unused_id();
    EXPECT_EQ(::lchown(bundle.c_str(), owner, owner), 0);
    unpacked = dir / "new";
    fs::create_directories(unpacked);
    write_archive(dir / "r.tar.gz", {{Entry::Dir, "tarnwick", "", "", 0755},
                                     {Entry::File, "tarnwick/tarnwick", "new program", "", 0755},
                                     {Entry::File, "tarnwick/tarnwick-server", "new server", "", 0755}});
    auto s = extract_archive(dir / "r.tar.gz", unpacked, &listing);
    EXPECT_TRUE(s) << s.error();
  }
  // Aggregate order: bundle, unpacked, listing, mode 0777, uid 1000, gid 1000, required.
  ElevatedInstall request() const {
    // What a hostile caller might ask for: the folder made its own, open to all.
    return ElevatedInstall{bundle, unpacked, listing, 0777, 1000, 1000, {"tarnwick", "tarnwick-server"}};
  }
  // Runs the built helper directly, optionally behind a prefix command such as setpriv, and
  // returns its exit status, or -1 if it could not be run.
  int helper(const ElevatedInstall& m, const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {TW_UPDATE_HELPER_BUILT, "--install", encode_elevated_request(m)});
    auto rc = run_tool(argv);
    EXPECT_TRUE(rc);
    return rc ? *rc : -1;
  }
  Scratch dir;
  std::string parent, bundle, unpacked;
  TreeListing listing;
  unsigned owner = 0;
};

// Besides new contents matching the listing, the bundle keeps 0751 and the unused owner. The
// parent holds only "tarnwick", so nothing is left beside it after the install.
TEST(UpdateHelper, InstallsWithTheInstallationsModeAndOwnerNotTheRequests) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root only";
  Installed t;
  ASSERT_EQ(t.helper(t.request()), 0);
  EXPECT_EQ(read_file(t.bundle + "/tarnwick"), "new program");
  EXPECT_EQ(read_tree(t.bundle), t.listing);
  struct stat st {};
  ASSERT_EQ(::lstat(t.bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_uid, t.owner);
  EXPECT_EQ(st.st_gid, t.owner);
  EXPECT_EQ(names_in(t.parent), std::vector<std::string>{"tarnwick"});
}

// A folder where the program file should be must make the helper exit with 2 and leave the tree
// exactly as it was.
TEST(UpdateHelper, RefusesAFolderThatIsNoTarnwickInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root only";
  Installed t;
  fs::remove(t.bundle + "/tarnwick");
  fs::create_directory(t.bundle + "/tarnwick");  // a folder of that name is not the program
  const auto before = read_tree(t.bundle);
  EXPECT_EQ(t.helper(t.request()), 2);
  EXPECT_EQ(read_tree(t.bundle), before);
  EXPECT_EQ(names_in(t.parent), std::vector<std::string>{"tarnwick"});
}

TEST(UpdateHelper, RefusesToRunAsAnyoneButRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
  Installed t;
  const auto before = read_tree(t.bundle);
  // setpriv switches to uid and gid 65534 with no supplementary groups before running the helper,
  // which must then exit with 2 and change nothing.
  EXPECT_EQ(t.helper(t.request(), {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"}), 2);
  EXPECT_EQ(read_tree(t.bundle), before);
}

}  // namespace
}  // namespace tw::update
