// The privileged install command, run for real as root with sh (never
// pkexec), on hostile paths, with the Linux and the macOS hash tool.
#include "update/elevation.hpp"

#include <gtest/gtest.h>

#include "update/extract.hpp"
#include "update/install_names.hpp"
#include "tests/update/support.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// Reads back an AppleScript string literal as AppleScript would.
std::string applescript_string(const std::string& script) {
  // Only a script wrapped in exactly this head and tail is accepted. Inside it, a backslash makes
  // the next character literal, so the body a\"b reads back as a"b. A bare double quote fails the
  // test, because AppleScript would end the string there.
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

// The names cover single quotes, command substitution in both forms, backslashes, a newline, a
// double quote, shell operators, glob characters and a leading dash.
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

// An old bundle at {dir}/{name}/{name}.app and a new one unpacked, with its
// listing, at {dir}/src/new {name}.
struct Scene {
  // Builds the old bundle at dir/name/name.app with version 1.0.3, then unpacks a 2.0.0 release
  // into "src/new name", which fills m.listing. The release adds a folder and a file named after
  // the hostile name, plus a link whose target is the hostile name itself.
  explicit Scene(const std::string& name) {
    parent = dir / name;
    fs::create_directories(parent);
    m.bundle = parent + "/" + name + ".app";
    write_file(m.bundle + "/Contents/tarnwick", "old");
    write_file(m.bundle + "/Contents/version.txt", "1.0.3");
    m.unpacked = dir / ("src/new " + std::string(name));
    fs::create_directories(m.unpacked);
    // Entry names with a newline are refused by design; paths of the bundle
    // and the unpack folder may have one.
    std::string entry = name;
    std::replace(entry.begin(), entry.end(), '\n', '_');
    auto entries = release_entries("T", "2.0.0");
    entries.push_back({Entry::Dir, "T/" + entry, "", "", 0700});
    entries.push_back({Entry::File, "T/" + entry + "/" + entry, name, "", 0600});
    entries.push_back({Entry::Symlink, "T/Contents/current " + entry, "", name, 0777});
    write_archive(dir / "r.tar.gz", entries);
    auto s = extract_archive(dir / "r.tar.gz", m.unpacked, &m.listing);
    EXPECT_TRUE(s) << s.error();
    // Mode 0750 and an unused id for owner and group are what the command must apply. They differ
    // from the test's own id, so a skipped chown would show.
    m.mode = 0750;
    m.uid = m.gid = unused_id();
    m.required = {"Contents/tarnwick"};
  }
  // dir, path_prefix and cmd reach sh as $1, $2 and $3 instead of being pasted into the script, so
  // their content is never parsed as shell code. eval then runs cmd in dir, with path_prefix
  // placed before PATH. The result is the exit code, or -1 if sh could not be run.
  int run(const std::string& cmd, const std::string& path_prefix = "") {
    std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && PATH=\"$2$PATH\" && eval \"$3\"", "sh", dir.path(),
                                     path_prefix, cmd};
    auto rc = run_tool(argv);
    EXPECT_TRUE(rc);
    return rc ? *rc : -1;
  }
  Scratch dir;
  std::string parent;
  ElevatedInstall m;
};

// Every hostile name is tried both ways. The unwrapped AppleScript must equal the shell command
// built with the macOS hash tool, and the plain command uses the Linux one.
TEST(ElevatedInstall, PutsExactlyTheListedTreeInPlaceWithTheOldOwnerAndModeOnHostilePaths) {
  for (const char* name : kHostileNames) {
    for (bool via_applescript : {false, true}) {
      SCOPED_TRACE(std::string(name) + (via_applescript ? " (AppleScript, shasum)" : " (sh, sha256sum)"));
      Scene t(name);
      std::string cmd = via_applescript ? applescript_string(elevated_applescript(t.m))
                                        : elevated_shell_command(t.m, kLinuxSha256);
      if (via_applescript) {
        EXPECT_EQ(cmd, elevated_shell_command(t.m, kMacSha256));
      }
      ASSERT_EQ(t.run(cmd), 0);
      // The installed tree must match the listing exactly, with m's mode and owner on the bundle
      // and m's owner on every entry.
      EXPECT_EQ(read_tree(t.m.bundle), t.m.listing);
      struct stat st {};
      ASSERT_EQ(::lstat(t.m.bundle.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_EQ(st.st_uid, t.m.uid);
      EXPECT_EQ(st.st_gid, t.m.gid);
      for (const auto& [path, e] : t.m.listing) {
        ASSERT_EQ(::lstat((t.m.bundle + "/" + path).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, t.m.uid) << path;
      }
      // Only the bundle remains in the parent, so no held or staged folder is left behind.
      EXPECT_EQ(names_in(t.parent), std::vector<std::string>{std::string(name) + ".app"});
      EXPECT_TRUE(fs::exists(t.m.unpacked));  // the caller's to remove
      // A PWNED file in the working folder or the parent would mean a name was run as a command.
      EXPECT_FALSE(fs::exists(t.dir / "PWNED"));
      EXPECT_FALSE(fs::exists(t.parent + "/PWNED"));
    }
  }
}

// The shim mv fails whenever its first argument ends in /n, which is the staged copy, and the path
// prefix puts it ahead of the real mv. The old bundle must come back byte for byte, with nothing
// else left in the parent.
TEST(ElevatedInstall, PutsTheOldBundleBackWhenTheNewOneCannotMoveIn) {
  for (const char* name : kHostileNames) {
    SCOPED_TRACE(name);
    Scene t(name);
    // An mv that fails on the staged copy and works otherwise.
    write_file(t.dir / "shim/mv", "#!/bin/sh\ncase \"$1\" in */n) exit 1;; esac\nexec /bin/mv \"$@\"\n");
    fs::permissions(t.dir / "shim/mv", fs::perms::owner_all);
    const auto before = read_tree(t.m.bundle);
    EXPECT_NE(t.run(elevated_shell_command(t.m, kLinuxSha256), t.dir / "shim:"), 0);
    EXPECT_EQ(read_tree(t.m.bundle), before);
    EXPECT_EQ(names_in(t.parent), std::vector<std::string>{std::string(name) + ".app"});
  }
}

// A held folder and a staged folder from an interrupted run are present before the command starts.
// The command must resolve them first, and only then install or fail.
TEST(ElevatedInstall, RecoversLeftoversOfACutOffInstallFirst) {
  enum class At { Complete, Missing, Incomplete };
  struct Case {
    const char* what;
    At bundle;
    bool new_one_arrives;  // false: the unpacked folder is gone, so the command fails after recovering
    const char* expected_version;
  } cases[] = {
      {"complete bundle: the held one goes", At::Complete, true, "2.0.0"},
      {"complete bundle, failing install: the held one goes all the same", At::Complete, false, "1.0.3"},
      {"no bundle: the held one comes back and is replaced", At::Missing, true, "2.0.0"},
      {"no bundle, failing install: the held one comes back", At::Missing, false, "0.9.0"},
      {"incomplete bundle, failing install: the held one comes back", At::Incomplete, false, "0.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene t("Tarnwick");
    const std::string name = "Tarnwick.app";
    // Six-character suffixes of letters and digits make these folders match the held and staged
    // patterns.
    const std::string held = t.parent + "/" + install_folder_prefix(name, InstallFolder::Held) + "a1B2c3";
    const std::string staged = t.parent + "/" + install_folder_prefix(name, InstallFolder::Staged) + "Zz9yY8";
    write_file(held + "/" + name + "/Contents/tarnwick", "older");
    write_file(held + "/" + name + "/Contents/version.txt", "0.9.0");
    write_file(staged + "/n/half", "x");
    // Each lookalike breaks exactly one rule of the held-folder name. They must survive untouched.
    const std::vector<std::string> lookalikes = {
        "." + name + ".update-old-abc12",     // five characters
        "." + name + ".update-old-abc1234",   // seven
        name + ".update-old-abc123",          // not hidden
        ".Other.app.update-old-abc123",       // another bundle's
        "." + name + ".update-old-ab.123",    // not a letter or digit
    };
    for (const auto& l : lookalikes) write_file(t.parent + "/" + l + "/" + name + "/keep", "mine");
    if (c.bundle == At::Missing) fs::remove_all(t.m.bundle);
    if (c.bundle == At::Incomplete) fs::remove(t.m.bundle + "/Contents/tarnwick");
    // With the unpacked folder gone, the command can only recover the leftovers and then fail.
    if (!c.new_one_arrives) fs::remove_all(t.m.unpacked);

    const int rc = t.run(elevated_shell_command(t.m, kLinuxSha256));
    EXPECT_EQ(rc == 0, c.new_one_arrives);
    EXPECT_EQ(read_file(t.m.bundle + "/Contents/version.txt"), c.expected_version);
    std::vector<std::string> expected = lookalikes;
    expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    // Whatever the case, only the lookalikes and the bundle are left.
    EXPECT_EQ(names_in(t.parent), expected);
    for (const auto& l : lookalikes) EXPECT_EQ(read_file(t.parent + "/" + l + "/" + name + "/keep"), "mine") << l;
  }
}

// The pkexec command is four arguments, sh -c and the shell command with the Linux hash tool.
// shell_quote closes the quote, adds an escaped quote and reopens it.
TEST(ElevatedInstall, RunsThroughPkexecAndShWithTheLinuxHashTool) {
  ElevatedInstall m{"/Applications/Tarnwick.app", "/tmp/u", {}, 0755, 0, 0, {}};
  auto argv = elevated_pkexec_argv(m);
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "pkexec");
  EXPECT_EQ(argv[1], "/bin/sh");
  EXPECT_EQ(argv[2], "-c");
  EXPECT_EQ(argv[3], elevated_shell_command(m, kLinuxSha256));
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

// 2000 entries, each with a 64-character hash, make the single sh -c argument at least 131072
// bytes. run must fail with the consent message instead of asking.
TEST(ElevatedInstall, RefusesBeforeAskingWhenTheListingIsTooLongForOneArgument) {
  ElevatedInstall m{"/opt/tarnwick", "/tmp/u", {}, 0755, 0, 0, {}};
  for (int i = 0; i < 2000; ++i)
    m.listing["lib/file-" + std::to_string(i)] = TreeEntry{TreeEntry::Kind::File, 0644, std::string(64, 'a'), ""};
  ASSERT_GE(elevated_pkexec_argv(m).back().size(), 32u * 4096);
  auto s = make_system_elevator(nullptr)->run(m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the update holds too many files to install with an administrator's consent");
}

}  // namespace
}  // namespace tw::update
