/*
 * Tests the path helpers, which work on strings alone except resolve, which also reads the working
 * directory. normalize, dirname, extname, basename and join are checked lexically with no
 * filesystem access, and basename and resolve return results that must be checked before
 * dereferencing.
 */
#include "shell/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace tw::shell::paths {
namespace {

// A leading .. survives only in relative paths. "../a/../../b" keeps the first .., a cancels with
// the next .., and the last .. stays, giving "../../b". At the root, .. stays at "/", so "/../x"
// gives "/x".
TEST(Paths, NormalizeResolvesDotsAndSeparatorsLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"", "."}, Case{".", "."}, Case{"/", "/"}, Case{"//a//b/", "/a/b"}, Case{"/a/./b/../c", "/a/c"},
                 Case{"/../x", "/x"}, Case{"a/../..", ".."}, Case{"../a/../../b", "../../b"}, Case{"a/b/..", "a"}})
    EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

// extname returns the last extension without its dot, and a name that only starts with a dot, such
// as .profile, has none. A trailing slash is ignored by dirname.
TEST(Paths, ComponentQueries) {
  struct Case {
    const char* path;
    const char* dir;
    const char* ext;
    bool absolute;
  };
  for (Case c : {Case{"/a/b.txt", "/a", "txt", true}, Case{"b.tar.gz", ".", "gz", false}, Case{"/", "/", "", true},
                 Case{"/a/b/", "/a", "", true}, Case{"/.profile", "/", "", true}, Case{"a//b", "a", "", false},
                 Case{"", ".", "", false}}) {
    EXPECT_EQ(dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(extname(c.path), c.ext) << c.path;
    EXPECT_EQ(is_absolute(c.path), c.absolute) << c.path;
  }
}

// A suffix is stripped only if something is left, so ".txt" keeps its name. Paths with no final
// name, such as "/", "" and "a/..", give an error rather than a string.
TEST(Paths, BasenameStripsAMatchingExtensionButNotTheWholeName) {
  EXPECT_EQ(*basename("/a/b.txt"), "b.txt");
  EXPECT_EQ(*basename("/a/b/"), "b");
  EXPECT_EQ(*basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(*basename("/a/b.txt", ".md"), "b.txt");
  EXPECT_EQ(*basename("/a/.txt", ".txt"), ".txt");
  EXPECT_FALSE(basename("/").ok());
  EXPECT_FALSE(basename("").ok());
  EXPECT_FALSE(basename("a/..").ok());
}

// join treats "/b" as a plain segment, skips the empty part and normalizes the result. resolve
// restarts at each absolute part, so "/z" discards "/x" and "y", and "w/.." cancels out. A list
// with no absolute part is anchored at the working directory.
TEST(Paths, JoinAndResolve) {
  std::vector<std::string> parts{"a", "/b", "", "c/../d"};
  EXPECT_EQ(join(parts), "a/b/d");
  EXPECT_EQ(join(std::vector<std::string>{}), ".");
  EXPECT_EQ(*resolve(std::vector<std::string>{"/x", "y", "/z", "w/.."}), "/z");
  char cwd[4096];
  // ASSERT stops the test if getcwd fails, since cwd would otherwise be read unset.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*resolve(std::vector<std::string>{"q"}), normalize(std::string(cwd) + "/q"));
  EXPECT_EQ(*resolve(std::vector<std::string>{}), normalize(cwd));
}

}  // namespace
}  // namespace tw::shell::paths
