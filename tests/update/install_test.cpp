// Install over temporary bundles, with faults injected at each step of the
// swap through the file-operations interface.
#include "install.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>

#include "support.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// The real operations, except that the n-th rename (1-based) fails with a
// chosen errno; touches are recorded.
class FaultyFiles final : public FileOps {
 public:
  std::vector<std::pair<int, int>> rename_faults;  // (call number, errno)
  std::vector<std::string> touched;
  int renames = 0;

  int rename(const std::string& from, const std::string& to) override {
    ++renames;
    for (auto [n, e] : rename_faults)
      if (n == renames) return e;
    return system_file_ops().rename(from, to);
  }
  int remove_all(const std::string& p) override { return system_file_ops().remove_all(p); }
  bool exists(const std::string& p) override { return system_file_ops().exists(p); }
  void touch(const std::string& p) override { touched.push_back(p); }
};

// Runs the elevated command with sh, without privileges, as pkexec would with them.
class ShellElevator final : public Elevator {
 public:
  bool refuse = false;
  int calls = 0;
  Status run(const ElevatedMove& m) override {
    ++calls;
    if (refuse) return err("User canceled.");
    auto rc = run_tool({"sh", "-c", elevated_shell_command(m)});
    if (!rc || *rc != 0) return err("the command failed");
    return {};
  }
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_ / "Applications/Tarnwick.app";
    temp_ = dir_ / "tmp";
    fs::create_directories(temp_);
    write_file(bundle_ + "/Contents/version.txt", "1.0.3");
    write_file(bundle_ + "/Contents/old-only", "x");
    archive_ = dir_ / "release.tar.gz";
    write_archive(archive_, release_entries("Tarnwick.app", "2.0.0"));
  }

  Status install(FileOps* files = nullptr, Elevator* elevator = nullptr, std::string temp = "") {
    InstallOptions o;
    o.temp_root = temp.empty() ? temp_ : temp;
    o.files = files;
    o.elevator = elevator;
    return install_archive(archive_, bundle_, o);
  }

  std::string installed_version() { return read_file(bundle_ + "/Contents/version.txt"); }
  bool old_bundle_intact() {
    return installed_version() == "1.0.3" && fs::exists(bundle_ + "/Contents/old-only") &&
           !fs::exists(bundle_ + "/Contents/tarnwick");
  }
  bool temp_empty() { return fs::is_empty(temp_); }

  Scratch dir_;
  std::string bundle_, temp_, archive_;
};

TEST_F(Install, SwapsTheBundleTouchesItAndRemovesTheTemporaryFolders) {
  FaultyFiles files;
  auto s = install(&files);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(installed_version(), "2.0.0");
  EXPECT_FALSE(fs::exists(bundle_ + "/Contents/old-only"));
  EXPECT_TRUE(fs::exists(bundle_ + "/Contents/tarnwick"));
  EXPECT_EQ(files.touched, std::vector<std::string>{bundle_});
  EXPECT_TRUE(temp_empty());
}

TEST_F(Install, PutsTheContentsAtTheBundlePathWhateverTheTopFolderIsCalled) {
  write_archive(archive_, release_entries("Tarnwick-2.0.0-darwin", "2.0.0"));
  ASSERT_TRUE(install());
  EXPECT_EQ(installed_version(), "2.0.0");
  EXPECT_FALSE(fs::exists(bundle_ + "/Tarnwick-2.0.0-darwin"));
  EXPECT_FALSE(fs::exists(dir_ / "Applications/Tarnwick-2.0.0-darwin"));
}

TEST_F(Install, ARefusedArchiveLeavesTheInstalledBundleUntouched) {
  write_archive(archive_, {{Entry::Dir, "T"}, {Entry::File, "T/version.txt", "evil"},
                           {Entry::File, "T/../../Applications/Tarnwick.app/Contents/version.txt", "evil"}});
  FaultyFiles files;
  EXPECT_FALSE(install(&files));
  EXPECT_TRUE(old_bundle_intact());
  EXPECT_EQ(files.renames, 0);
  EXPECT_TRUE(files.touched.empty());
  EXPECT_TRUE(temp_empty());
}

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
    FaultyFiles files;
    files.rename_faults = c.faults;
    auto s = install(&files);
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(s.error().find(c.message_part), std::string::npos) << c.what << ": " << s.error();
    EXPECT_TRUE(old_bundle_intact()) << c.what;
    EXPECT_TRUE(files.touched.empty()) << c.what;
    EXPECT_TRUE(temp_empty()) << c.what;
  }
}

TEST_F(Install, KeepsTheOldBundleAsideWhenItCannotBePutBack) {
  FaultyFiles files;
  files.rename_faults = {{2, EIO}, {3, EIO}};
  auto s = install(&files);
  ASSERT_FALSE(s);
  auto at = s.error().find("the previous version is at ");
  ASSERT_NE(at, std::string::npos) << s.error();
  std::string held = s.error().substr(at + 27);
  EXPECT_EQ(read_file(held + "/Contents/version.txt"), "1.0.3");
  EXPECT_TRUE(fs::exists(held + "/Contents/old-only"));
}

TEST_F(Install, FailsAcrossDevicesForRealWithTheOldBundleInPlace) {
  struct stat a {}, b {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &a), 0);
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system at /dev/shm";
  auto other = TempDir::create("/dev/shm", "tw-update-test-");
  ASSERT_TRUE(other);
  auto s = install(nullptr, nullptr, other->path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find(std::strerror(EXDEV)), std::string::npos) << s.error();
  EXPECT_TRUE(old_bundle_intact());
  EXPECT_TRUE(fs::is_empty(other->path()));
}

TEST_F(Install, TakesTheElevatedPathWhenPermissionIsRefused) {
  for (int e : {EACCES, EPERM}) {
    FaultyFiles files;
    files.rename_faults = {{1, e}};
    ShellElevator elevator;
    auto s = install(&files, &elevator);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(elevator.calls, 1);
    EXPECT_EQ(installed_version(), "2.0.0");
    EXPECT_FALSE(fs::exists(bundle_ + "/Contents/old-only"));
    EXPECT_EQ(files.touched, std::vector<std::string>{bundle_});
    EXPECT_TRUE(temp_empty());
    write_file(bundle_ + "/Contents/version.txt", "1.0.3");  // back to the old state for the next round
    write_file(bundle_ + "/Contents/old-only", "x");
    fs::remove(bundle_ + "/Contents/tarnwick");
  }
}

TEST_F(Install, FailsWithTheQuotedMessageWhenElevationIsCancelledOrUnavailable) {
  FaultyFiles files;
  files.rename_faults = {{1, EACCES}};
  ShellElevator elevator;
  elevator.refuse = true;
  for (Elevator* e : {static_cast<Elevator*>(&elevator), static_cast<Elevator*>(nullptr)}) {
    files.renames = 0;
    auto s = install(&files, e);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Failed to move the new app into place");
    EXPECT_TRUE(old_bundle_intact());
    EXPECT_TRUE(files.touched.empty());
    EXPECT_TRUE(temp_empty());
  }
}

}  // namespace
}  // namespace tw::update
