/*
 * Tests resolve_server, which picks the server program from a LookupContext holding an executable
 * path, a working directory and an environment lookup. Candidates are tried in a fixed order, and
 * the not-found message is the result when none exists. Also tests collect_env, which gathers
 * allow-listed variables through a lookup function. Each test places files in a temp tree and
 * checks which candidate wins.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/sidecar.hpp"
#include "tests/app/sidecar/support.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// This is the exact message expected whenever no candidate exists.
const char* kNotFound =
    "Could not find the tarnwick-server sidecar. Looked next to the executable, in binaries/ and dist/ "
    "relative to the working directory, and in ~/.tarnwick/.";

// A world of folders under one temp root: app/ holds the executable, work/ is
// the working directory, home/ and profile/ are the two home candidates.
class ResolveServer : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path(); }
  // Creates the parent folders, then either a folder or a small file at the path.
  void place(const std::string& rel, bool as_dir = false) {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    if (as_dir) fs::create_directories(p);
    else std::ofstream(p) << "x";
  }
  LookupContext context(std::map<std::string, std::string> env) const {
    LookupContext c;
    c.exe = root() / "app" / "tarnwick";
    c.cwd = root() / "work";
    // The lookup answers only from the captured map, so the real environment never affects a
    // result.
    c.getenv = [env = std::move(env)](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }
  std::string home() const { return (root() / "home").string(); }
  test::TempDir tmp_;
};

struct Candidate {
  const char* placed;     // relative to the temp root
  const char* expected;   // relative to the temp root
};

TEST_F(ResolveServer, FirstExistingCandidateWinsInTheFixedOrder) {
  // Each row places everything from its own candidate downward, so the row's
  // candidate must beat all later ones.
  const char* order[] = {"app/tarnwick-server", "app/binaries/tarnwick-server", "work/binaries/tarnwick-server",
                         "work/dist/tarnwick-server", "home/.tarnwick/tarnwick-server"};
  // Placing runs from last to first. With first=4 only the home candidate exists; with first=0 all
  // five exist and app/tarnwick-server must win.
  for (int first = 4; first >= 0; --first) {
    place(order[first]);
    auto r = resolve_server(context({{"HOME", home()}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->program, root() / order[first]);
    EXPECT_TRUE(r->args.empty());
  }
}

TEST_F(ResolveServer, HomeComesFromHomeThenUserProfile) {
  place("profile/.tarnwick/tarnwick-server");
  // With HOME unset, USERPROFILE supplies the home folder.
  auto from_profile = resolve_server(context({{"USERPROFILE", (root() / "profile").string()}}));
  ASSERT_TRUE(from_profile.ok()) << from_profile.error();
  EXPECT_EQ(from_profile->program, root() / "profile/.tarnwick/tarnwick-server");
  // HOME set, even to a folder without the server, hides USERPROFILE.
  auto with_home = resolve_server(context({{"HOME", home()}, {"USERPROFILE", (root() / "profile").string()}}));
  ASSERT_FALSE(with_home.ok());
  EXPECT_EQ(with_home.error(), kNotFound);
}

TEST_F(ResolveServer, AcceptsADirectoryOfThatNameAndANonExecutableFile) {
  // Only existence counts: a directory of that name is accepted. A later file with mode 0600 in
  // binaries/ beats it because binaries/ comes before dist/ in the order.
  place("work/dist/tarnwick-server", /*as_dir=*/true);
  auto r = resolve_server(context({}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->program, root() / "work/dist/tarnwick-server");
  place("work/binaries/tarnwick-server");
  ::chmod((root() / "work/binaries/tarnwick-server").c_str(), 0600);
  r = resolve_server(context({}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->program, root() / "work/binaries/tarnwick-server");
}

TEST_F(ResolveServer, FollowsSymlinksAndSkipsDanglingOnes) {
  fs::create_directories(root() / "app");
  // The symlink points at nothing, so that candidate is passed over and the later dist/ one is
  // chosen.
  fs::create_symlink(root() / "nowhere", root() / "app/tarnwick-server");
  place("work/dist/tarnwick-server");
  auto r = resolve_server(context({}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->program, root() / "work/dist/tarnwick-server");
}

TEST_F(ResolveServer, NothingAnywhereGivesTheLookupMessage) {
  auto r = resolve_server(context({{"HOME", home()}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNotFound);
  // Even a default context with nothing set ends in the same message.
  LookupContext none;  // no executable, no working directory, no variables
  EXPECT_EQ(resolve_server(none).error(), kNotFound);
}

TEST_F(ResolveServer, ExecutableWithoutParentAndEmptyHomeGiveRelativeCandidates) {
  // Relative candidates are judged against the real working directory.
  place("cwd/.tarnwick/tarnwick-server");
  const fs::path old = fs::current_path();
  // An executable with no folder and an empty HOME make the candidates relative. The cwd is
  // switched here so .tarnwick/tarnwick-server exists, and it is restored before any assertion can
  // return early.
  fs::current_path(root() / "cwd");
  LookupContext c;
  c.exe = fs::path("tarnwick");
  c.getenv = [](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "HOME") return std::string();
    return std::nullopt;
  };
  auto r = resolve_server(c);
  fs::current_path(old);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->program, fs::path(".tarnwick/tarnwick-server"));
}

TEST(CollectEnv, KeepsAllowListOrderAndOnlyVariablesThatHaveAValue) {
  std::vector<std::string> asked;
  auto pairs = collect_env([&](const char* n) -> std::optional<std::string> {
    asked.emplace_back(n);
    if (std::string(n) == "PATH") return std::string("/bin");
    if (std::string(n) == "HOME") return std::string("/h");
    if (std::string(n) == "LC_ALL") return std::string();
    return std::nullopt;
  });
  // Each allow-listed name is asked for exactly once, in this order with PATH last. Names with no
  // value are dropped, LC_ALL's empty value is kept, and the pairs follow the asking order.
  EXPECT_EQ(asked, (std::vector<std::string>{"HOME", "USER", "LANG", "TERM", "SHELL", "TMPDIR", "LC_ALL", "PATH"}));
  const std::vector<std::pair<std::string, std::string>> want = {{"HOME", "/h"}, {"LC_ALL", ""}, {"PATH", "/bin"}};
  EXPECT_EQ(pairs, want);
}

}  // namespace
}  // namespace tw
