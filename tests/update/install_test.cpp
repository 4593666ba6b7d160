// Install over temporary bundles, with faults injected at each step of the
// swap through the file-operations interface, the privileged command run for
// real as root with sh, and leftovers of installs cut off midway.
#include "update/install.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

#include "update/install_names.hpp"
#include "tests/update/support.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// The real operations, except that the n-th rename (1-based) fails with a
// chosen errno; touches are recorded.
class FaultyFiles final : public FileOps {
 public:
  // Each pair is (1-based rename call number, errno to return); several pairs fail several calls,
  // e.g. {{2, EIO}, {3, EIO}} fails the second and third renames.
  std::vector<std::pair<int, int>> rename_faults;  // (call number, errno)
  std::vector<std::string> touched;
  // Counts every rename, failed ones included; one test checks it stays 0 to prove no rename was
  // tried, and another resets it between rounds.
  int renames = 0;

  // The count is raised before the faults are checked, so the first call is number 1. A matching
  // call returns its errno without touching the disk; any other call is passed to the real
  // operations.
  int rename(const std::string& from, const std::string& to) override {
    ++renames;
    for (auto [n, e] : rename_faults)
      if (n == renames) return e;
    return system_file_ops().rename(from, to);
  }
  int remove_all(const std::string& p) override { return system_file_ops().remove_all(p); }
  bool exists(const std::string& p) override { return system_file_ops().exists(p); }
  // Only records the path and never touches the file, so tests can check that a successful swap
  // touches exactly the bundle path, once.
  void touch(const std::string& p) override { touched.push_back(p); }
};

// Runs the privileged command with sh as this process (root here), as pkexec
// would after the user's consent; `tamper` acts as the user in between.
class ShellElevator final : public Elevator {
 public:
  bool refuse = false;
  int calls = 0;
  std::function<void(const ElevatedInstall&)> tamper;
  // With refuse set, returns the cancel message before running anything. Otherwise tamper runs
  // first, so the shell command sees whatever it changed in the unpacked tree.
  Status run(const ElevatedInstall& m) override {
    ++calls;
    if (refuse) return err("User canceled.");
    if (tamper) tamper(m);
    // The command comes from elevated_shell_command with kLinuxSha256; an exit code that is
    // missing or non-zero becomes an error.
    auto rc = run_tool({"sh", "-c", elevated_shell_command(m, kLinuxSha256)});
    if (!rc || *rc != 0) return err("the command failed");
    return {};
  }
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = dir_ / "Applications";
    bundle_ = parent_ + "/Tarnwick.app";
    temp_ = dir_ / "tmp";
    fs::create_directories(temp_);
    make_old_bundle(bundle_, "1.0.3");
    archive_ = dir_ / "release.tar.gz";
    write_archive(archive_, release_entries("Tarnwick.app", "2.0.0"));
  }

  // old-only exists only in old bundles, so if it is gone after an install, the bundle was
  // replaced rather than merged.
  static void make_old_bundle(const std::string& at, const std::string& version) {
    write_file(at + "/Contents/tarnwick", "old program");
    write_file(at + "/Contents/version.txt", version);
    write_file(at + "/Contents/old-only", "x");
  }

  // temp defaults to the fixture's tmp folder; an engaged empty string is passed through to
  // install_archive. required_files names Contents/tarnwick, the file the recovery tests remove to
  // make a bundle incomplete.
  Status install(FileOps* files = nullptr, Elevator* elevator = nullptr, std::optional<std::string> temp = {}) {
    InstallOptions o;
    o.temp_root = temp ? *temp : temp_;
    o.files = files;
    o.elevator = elevator;
    o.required_files = {"Contents/tarnwick"};
    return install_archive(archive_, bundle_, o);
  }

  std::string installed_version() { return read_file(bundle_ + "/Contents/version.txt"); }
  // All three must hold: version 1.0.3, the old program text, and old-only still present.
  bool old_bundle_intact() {
    return installed_version() == "1.0.3" && read_file(bundle_ + "/Contents/tarnwick") == "old program" &&
           fs::exists(bundle_ + "/Contents/old-only");
  }
  // The new version together with the absence of old-only, so new files merged over the old bundle
  // would fail this check.
  bool new_bundle_in_place() {
    return installed_version() == "2.0.0" && !fs::exists(bundle_ + "/Contents/old-only");
  }
  // Nothing of the install beside the bundle, nor in the temporary folder.
  bool nothing_left() { return names_in(parent_) == std::vector<std::string>{"Tarnwick.app"} && fs::is_empty(temp_); }
  // Builds the name the install gives its own holding, unpacked or staged folders beside the
  // bundle: the prefix for the kind plus a random suffix. Tests use it to plant leftovers.
  std::string folder(InstallFolder kind, const std::string& random) {
    return parent_ + "/" + install_folder_prefix("Tarnwick.app", kind) + random;
  }

  Scratch dir_;
  std::string parent_, bundle_, temp_, archive_;
};

TEST_F(Install, SwapsTheBundleTouchesItAndRemovesItsFolders) {
  FaultyFiles files;
  auto s = install(&files);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(new_bundle_in_place());
  // The program text is what release_entries writes for 2.0.0; the same text appears in the
  // expected tree listing further down.
  EXPECT_EQ(read_file(bundle_ + "/Contents/tarnwick"), "#!/bin/sh\necho 2.0.0\n");
  EXPECT_EQ(files.touched, std::vector<std::string>{bundle_});
  EXPECT_TRUE(nothing_left());
}

// The archive's top folder has another name, yet its contents must land at Tarnwick.app with no
// nested copy of that folder.
TEST_F(Install, PutsTheContentsAtTheBundlePathWhateverTheTopFolderIsCalled) {
  write_archive(archive_, release_entries("Tarnwick-2.0.0-darwin", "2.0.0"));
  ASSERT_TRUE(install());
  EXPECT_EQ(installed_version(), "2.0.0");
  EXPECT_FALSE(fs::exists(bundle_ + "/Tarnwick-2.0.0-darwin"));
  EXPECT_TRUE(nothing_left());
}

// One entry climbs out with ../.. toward the installed bundle. The archive must be refused before
// any rename (renames stays 0), so the old version file keeps 1.0.3.
TEST_F(Install, ARefusedArchiveLeavesTheInstalledBundleUntouched) {
  write_archive(archive_, {{Entry::Dir, "T"}, {Entry::File, "T/version.txt", "evil"},
                           {Entry::File, "T/../../Applications/Tarnwick.app/Contents/version.txt", "evil"}});
  FaultyFiles files;
  EXPECT_FALSE(install(&files));
  EXPECT_TRUE(old_bundle_intact());
  EXPECT_EQ(files.renames, 0);
  EXPECT_TRUE(files.touched.empty());
  EXPECT_TRUE(nothing_left());
}

// The messages show that rename 1 moves the installed app aside and rename 2 moves the new app
// into place. In every case the old bundle must be back whole and nothing left over.
TEST_F(Install, KeepsTheOldBundleWhenASwapStepFails) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> faults;
    const char* message_part;
  } cases[] = {
      {"moving aside fails across devices", {{1, EXDEV}}, "could not move the installed app aside"},
      {"moving aside fails otherwise", {{1, EBUSY}}, "could not move the installed app aside"},
      {"the final rename fails", {{2, EIO}}, "could not move the new app into place"},
  };
  for (const auto& c : cases) {
    // A new FaultyFiles for each case, so the rename count starts again at 1.
    FaultyFiles files;
    files.rename_faults = c.faults;
    auto s = install(&files);
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(s.error().find(c.message_part), std::string::npos) << c.what << ": " << s.error();
    EXPECT_TRUE(old_bundle_intact()) << c.what;
    EXPECT_TRUE(files.touched.empty()) << c.what;
    EXPECT_TRUE(nothing_left()) << c.what;
  }
}

TEST_F(Install, KeepsTheOldBundleAsideWhenItCannotBePutBackAndTheNextInstallRecoversIt) {
  FaultyFiles files;
  // Rename 2, into place, fails, and so does rename 3, which would put the old bundle back; the
  // old bundle stays in its holding folder and the error gives that path.
  files.rename_faults = {{2, EIO}, {3, EIO}};
  auto s = install(&files);
  ASSERT_FALSE(s);
  auto at = s.error().find("the previous version is at ");
  ASSERT_NE(at, std::string::npos) << s.error();
  // 27 is the length of "the previous version is at ", so held is the rest of the message: the
  // held bundle's path.
  std::string held = s.error().substr(at + 27);
  // The held path is Applications/<holding folder>/Tarnwick.app, so two steps up lead back to the
  // bundle's parent.
  EXPECT_EQ(fs::path(held).parent_path().parent_path().string(), parent_);
  EXPECT_EQ(read_file(held + "/Contents/version.txt"), "1.0.3");
  EXPECT_FALSE(fs::exists(bundle_));

  // Without anything at the bundle's path the next install can only go on
  // once the held bundle is back.
  auto again = install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(new_bundle_in_place());
  EXPECT_TRUE(nothing_left());
}

TEST_F(Install, InstallsWhereTheTemporaryFolderIsAnotherFileSystem) {
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &a), 0);
  // Runs only if /dev/shm is on a different device from the scratch folder; only then would a
  // plain rename from the temporary folder into Applications fail with EXDEV.
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system at /dev/shm";
  auto tmpfs = TempDir::create("/dev/shm", "tw-update-test-");
  ASSERT_TRUE(tmpfs);
  // TMPDIR is put back right after the install and before any assertion, so a failed assertion
  // cannot leave it changed for later tests.
  const char* saved = std::getenv("TMPDIR");
  std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", tmpfs->path().c_str(), 1);
  // std::string() is an engaged optional holding an empty string, unlike the nullopt default, so
  // the helper passes it on instead of the fixture's tmp folder.
  auto s = install(nullptr, nullptr, std::string());  // the system's temporary folder: $TMPDIR
  if (before)
    ::setenv("TMPDIR", before->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(new_bundle_in_place());
  EXPECT_TRUE(nothing_left());
  // The unpacked copy on the tmpfs must be gone too.
  EXPECT_TRUE(fs::is_empty(tmpfs->path()));
}

TEST_F(Install, TakesTheElevatedPathWhenPermissionIsRefused) {
  // The first rename failing with either EACCES or EPERM must send the install to the elevator
  // exactly once; the bundle is still touched afterwards.
  for (int e : {EACCES, EPERM}) {
    FaultyFiles files;
    files.rename_faults = {{1, e}};
    ShellElevator elevator;
    auto s = install(&files, &elevator);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(elevator.calls, 1);
    EXPECT_TRUE(new_bundle_in_place());
    EXPECT_EQ(files.touched, std::vector<std::string>{bundle_});
    EXPECT_TRUE(nothing_left());
    fs::remove_all(bundle_);
    // Without this reset, the second round would install over 2.0.0 instead of 1.0.3.
    make_old_bundle(bundle_, "1.0.3");  // back to the old state for the next round
  }
}

TEST_F(Install, FailsWithTheQuotedMessageWhenElevationIsCancelledOrUnavailable) {
  FaultyFiles files;
  files.rename_faults = {{1, EACCES}};
  ShellElevator elevator;
  elevator.refuse = true;
  // The casts give the braced list one element type, Elevator*, so the loop tries a refusing
  // elevator and then none at all.
  for (Elevator* e : {static_cast<Elevator*>(&elevator), static_cast<Elevator*>(nullptr)}) {
    // Reset so that the fault on call 1 applies again in the second round.
    files.renames = 0;
    auto s = install(&files, e);
    ASSERT_FALSE(s);
    // A refused elevation and a missing elevator give the same fixed message.
    EXPECT_EQ(s.error(), "Failed to move the new app into place");
    EXPECT_TRUE(old_bundle_intact());
    EXPECT_TRUE(files.touched.empty());
    EXPECT_TRUE(nothing_left());
  }
}

// Every combination of plain or elevated swap, bundle mode 0755 or 0750, and owner root or an
// unused id: 2 × 2 × 2 = 8 rounds.
TEST_F(Install, TheNewBundleTakesTheOldOnesModeAndOwnerAndKeepsTheArchiveModesInside) {
  const unsigned user = unused_id();
  auto entries = release_entries("Tarnwick.app", "2.0.0");
  // Adds a 0700 folder, a helper with set-id bits (06750) and a symlink, to check what the install
  // keeps from the archive.
  entries.push_back({Entry::Dir, "Tarnwick.app/private", "", "", 0700});
  entries.push_back({Entry::File, "Tarnwick.app/private/helper", "h", "", 06750});
  entries.push_back({Entry::Symlink, "Tarnwick.app/Contents/current", "", "tarnwick", 0777});
  write_archive(archive_, entries);
  using K = TreeEntry::Kind;
  // The helper's 06750 must become 0750 with its set-id bits dropped; links are listed with mode 0
  // and their target.
  const TreeListing expected = {
      {"Contents", {K::Folder, 0755, "", ""}},
      {"Contents/tarnwick", {K::File, 0755, sha256_hex("#!/bin/sh\necho 2.0.0\n"), ""}},
      {"Contents/version.txt", {K::File, 0644, sha256_hex("2.0.0"), ""}},
      {"Contents/current", {K::Link, 0, "", "tarnwick"}},
      {"private", {K::Folder, 0700, "", ""}},
      {"private/helper", {K::File, 0750, sha256_hex("h"), ""}},  // no set-id bits
  };
  for (bool elevated : {false, true}) {
    for (unsigned mode : {0755u, 0750u}) {
      for (unsigned owner : {0u, user}) {
        SCOPED_TRACE(std::string(elevated ? "elevated" : "plain") + " swap, mode " + std::to_string(mode) +
                     ", owner " + std::to_string(owner));
        fs::remove_all(bundle_);
        make_old_bundle(bundle_, "1.0.3");
        // The old bundle gets the owner and mode under test; the new top folder must take both,
        // and every entry inside must take the owner.
        chown_tree(bundle_, owner, owner);
        ASSERT_EQ(::chmod(bundle_.c_str(), mode), 0);
        FaultyFiles files;
        // Failing the first rename with EACCES is what sends this round through the elevator.
        if (elevated) files.rename_faults = {{1, EACCES}};
        ShellElevator elevator;
        auto s = install(&files, &elevator);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(elevator.calls, elevated ? 1 : 0);
        struct stat st {};
        ASSERT_EQ(::lstat(bundle_.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits but keeps permission and set-id bits, so
        // 0750 compares exactly.
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, owner);
        EXPECT_EQ(read_tree(bundle_), expected);
        for (const auto& [path, e] : expected) {
          // lstat checks the symlink itself rather than the tarnwick file it points to.
          ASSERT_EQ(::lstat((bundle_ + "/" + path).c_str(), &st), 0);
          EXPECT_EQ(st.st_uid, owner) << path;
          EXPECT_EQ(st.st_gid, owner) << path;
        }
        EXPECT_TRUE(nothing_left());
      }
    }
  }
}

// tamper runs between the listing and the shell command and stands for the user changing the
// unpacked tree. Each change must make the command fail, giving the fixed message and leaving the
// old bundle.
TEST_F(Install, TheElevatedStepRefusesAnUnpackedTreeChangedAfterItWasListed) {
  auto entries = release_entries("Tarnwick.app", "2.0.0");
  entries.push_back({Entry::Symlink, "Tarnwick.app/Contents/current", "", "tarnwick", 0777});
  write_archive(archive_, entries);
  struct Case {
    const char* what;
    std::function<void(const std::string& unpacked)> change;
  } cases[] = {
      {"a file's contents", [](const std::string& u) { write_file(u + "/Contents/tarnwick", "#!/bin/sh\nevil\n"); }},
      {"a file added", [](const std::string& u) { write_file(u + "/Contents/extra", ""); }},
      {"a folder added", [](const std::string& u) { fs::create_directories(u + "/Contents/extra"); }},
      {"a file removed", [](const std::string& u) { fs::remove(u + "/Contents/version.txt"); }},
      {"a file made a link to the same contents",
       [](const std::string& u) {
         // The contents stay the same and only the kind of entry changes, so comparing content
         // hashes alone would not catch this.
         fs::rename(u + "/Contents/version.txt", u + "/version.txt");
         fs::create_symlink(u + "/version.txt", u + "/Contents/version.txt");
       }},
      {"a link's target",
       [](const std::string& u) {
         fs::remove(u + "/Contents/current");
         fs::create_symlink("/etc/shadow", u + "/Contents/current");
       }},
      {"a folder made a link to a copy",
       [](const std::string& u) {
         fs::rename(u + "/Contents", u + "/elsewhere");
         // The same files, reached through a link instead of a folder.
         fs::create_directory_symlink(u + "/elsewhere", u + "/Contents");
       }},
      {"a hard link to a file outside",
       [a = archive_](const std::string& u) {
         fs::remove(u + "/Contents/version.txt");
         fs::create_hard_link(a, u + "/Contents/version.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyFiles files;
    files.rename_faults = {{1, EACCES}};
    ShellElevator elevator;
    // Captures c by reference, which holds because install finishes within this iteration.
    elevator.tamper = [&](const ElevatedInstall& m) { c.change(m.unpacked); };
    auto s = install(&files, &elevator);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Failed to move the new app into place");
    EXPECT_TRUE(old_bundle_intact());
    EXPECT_TRUE(nothing_left());
  }

  // Modes are the listing's, not the folder's: a set-id bit added is dropped.
  FaultyFiles files;
  files.rename_faults = {{1, EACCES}};
  ShellElevator elevator;
  // 04777 adds the set-user-id bit and write for all; the installed file must still be 0755.
  elevator.tamper = [](const ElevatedInstall& m) { ::chmod((m.unpacked + "/Contents/tarnwick").c_str(), 04777); };
  ASSERT_TRUE(install(&files, &elevator));
  struct stat st {};
  ASSERT_EQ(::stat((bundle_ + "/Contents/tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Before each install, the test plants a held 0.9.0 bundle, unpacked and staged folders beside the
// bundle, and an unpacked folder in the temporary folder; all must be gone afterwards.
TEST_F(Install, RecoversTheLeftoversOfAnInstallCutOffMidway) {
  enum class At { Complete, Missing, Incomplete };
  struct Case {
    const char* what;
    At bundle;
    bool archive_ok;  // false: the install fails once it has recovered
    const char* expected_version;
  } cases[] = {
      {"complete bundle: the holding folder goes", At::Complete, true, "2.0.0"},
      {"complete bundle, failing install: the holding folder goes all the same", At::Complete, false, "1.0.3"},
      {"no bundle: the held one comes back and is replaced", At::Missing, true, "2.0.0"},
      {"no bundle, failing install: the held one comes back", At::Missing, false, "0.9.0"},
      {"incomplete bundle, failing install: the held one comes back", At::Incomplete, false, "0.9.0"},
  };
  // The valid archive bytes are kept so each case can write either them or junk.
  const std::string good = read_file(archive_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bundle_);
    make_old_bundle(bundle_, "1.0.3");
    make_old_bundle(folder(InstallFolder::Held, "a1B2c3") + "/Tarnwick.app", "0.9.0");
    write_file(folder(InstallFolder::Unpacked, "Qq7Rr6") + "/Contents/half", "x");
    write_file(folder(InstallFolder::Staged, "Zz9yY8") + "/n/half", "x");
    write_file(temp_ + "/" + install_folder_prefix("Tarnwick.app", InstallFolder::Unpacked) + "Tt5Uu4/half", "x");
    // Missing removes the bundle; Incomplete removes Contents/tarnwick, its required file.
    if (c.bundle == At::Missing) fs::remove_all(bundle_);
    if (c.bundle == At::Incomplete) fs::remove(bundle_ + "/Contents/tarnwick");
    write_file(archive_, c.archive_ok ? good : "not an archive");
    auto s = install();
    // A complete bundle keeps 1.0.3 when the install fails, while a missing or incomplete one gets
    // the held 0.9.0 back.
    EXPECT_EQ(s.ok(), c.archive_ok) << (s ? "" : s.error());
    EXPECT_EQ(installed_version(), c.expected_version);
    EXPECT_TRUE(nothing_left());
  }
}

// Each name differs from a real leftover in exactly one respect: a suffix of five or seven
// characters, not hidden, another bundle's name, a character that is not a letter or digit, or a
// folder locked by a live install.
TEST_F(Install, LeavesAloneWhatIsNotALeftoverOfItsOwn) {
  const std::vector<std::string> others = {
      ".Tarnwick.app.update-old-abc12",    // five characters
      ".Tarnwick.app.update-old-abc1234",  // seven
      "Tarnwick.app.update-old-abc123",    // not hidden
      ".Other.app.update-old-abc123",      // another bundle's
      ".Tarnwick.app.update-old-ab.123",   // not a letter or digit
      ".Tarnwick.app.update-new-Ll1Mm2",   // a live install's, marked as in use
  };
  for (const auto& o : others) write_file(parent_ + "/" + o + "/Tarnwick.app/keep", "mine");
  fs::remove(bundle_ + "/Contents/tarnwick");  // so that a holding folder would be moved back
  const std::string live = parent_ + "/" + others.back();
  // A shared flock on the folder marks it as in use; the lock is held until install has returned.
  int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  auto s = install();
  ::close(fd);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(new_bundle_in_place());
  for (const auto& o : others) EXPECT_EQ(read_file(parent_ + "/" + o + "/Tarnwick.app/keep"), "mine") << o;
}

// As an ordinary user (a forked child with root kept only as its saved id,
// which the elevator takes back as pkexec would give it), with the bundle's
// parent folder owned by root and the temporary folder on a tmpfs.
TEST_F(Install, UnpacksInTheTemporaryFolderAndElevatesWhereTheParentCannotBeWritten) {
  // Root is needed so that the child can become an unused id while keeping root as its saved
  // set-user-id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an ordinary user";
  const unsigned user = unused_id();
  auto tmpfs = TempDir::create("/dev/shm", "tw-update-test-");
  ASSERT_TRUE(tmpfs);
  // The tmpfs belongs to the user, so the unprivileged side can unpack there. Scratch, archive and
  // parent are made readable by others, but the parent stays owned by root, so the swap must be
  // elevated.
  ASSERT_EQ(::chown(tmpfs->path().c_str(), user, user), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(archive_.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(parent_.c_str(), 0755), 0);

  // Takes root back through the saved id, runs the command, then drops back to the user with root
  // still saved. If dropping back fails, the child exits with 9 instead of going on as root.
  class AsRoot final : public Elevator {
   public:
    explicit AsRoot(unsigned u) : user_(u) {}
    std::string unpacked;
    Status run(const ElevatedInstall& m) override {
      // Recorded so the child can check that the tree was unpacked inside the tmpfs.
      unpacked = m.unpacked;
      // The user id is raised first, because the group id can only be changed while root.
      if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0) return err("could not take root back");
      auto rc = run_tool({"sh", "-c", elevated_shell_command(m, kLinuxSha256)});
      // The group is dropped before the user id, since after setresuid the group could no longer
      // be changed.
      if (::setresgid(user_, user_, 0) != 0 || ::setresuid(user_, user_, 0) != 0) std::_Exit(9);
      if (!rc || *rc != 0) return err("the command failed");
      return {};
    }

   private:
    unsigned user_;
  };

  // The child writes its report into the pipe; the parent reads until end of file.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    std::string report;
    // Supplementary groups are cleared first, while still root, and then the group and user ids
    // are dropped; saved id 0 is kept for AsRoot.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, 0) != 0 || ::setresuid(user, user, 0) != 0) {
      report = "could not become the user";
    } else {
      AsRoot elevator(user);
      InstallOptions o;
      o.temp_root = tmpfs->path();
      o.elevator = &elevator;
      o.required_files = {"Contents/tarnwick"};
      auto s = install_archive(archive_, bundle_, o);
      if (!s)
        report = s.error();
      else if (elevator.unpacked.rfind(tmpfs->path() + "/", 0) != 0)
        report = "unpacked at " + elevator.unpacked;
      else
        report = "ok";
    }
    (void)!::write(out[1], report.data(), report.size());
    // _Exit skips destructors and exit handlers, so the child does not clean up the scratch or
    // tmpfs folders it shares with the parent.
    std::_Exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  // End of file comes only when the child's copy of the write end closes at exit, since the parent
  // already closed its own; EINTR is retried.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child, retrying if a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(report, "ok");
  EXPECT_TRUE(new_bundle_in_place());
  struct stat st {};
  ASSERT_EQ(::lstat((bundle_ + "/Contents/tarnwick").c_str(), &st), 0);
  // Owner uid 0: the file was moved into place by the elevated command running as root.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(nothing_left());
  EXPECT_TRUE(fs::is_empty(tmpfs->path()));
}

}  // namespace
}  // namespace tw::update
