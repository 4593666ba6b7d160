/*
 * Checks that TempDir and TempFile own their paths. Move-assigning over an owner removes what it
 * held and takes the other's path. release gives up ownership, so a later reset leaves the folder
 * in place. A TempFile's file survives while a moved-to owner holds it and is removed when that
 * owner leaves scope.
 */
#include "base/temp_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tw {
namespace {

namespace fs = std::filesystem;

TEST(TempPath, OwnersRemoveWhatTheyHoldWhenReplacedOrDestroyed) {
  auto a = TempDir::create(system_temp_dir(), "tw-tp-");
  auto b = TempDir::create(system_temp_dir(), "tw-tp-");
  ASSERT_TRUE(a && b);
  std::string pa = a->path(), pb = b->path();
  // Nested content makes the removal on replacement a recursive one, not a removal of an empty
  // folder.
  fs::create_directories(pa + "/x/y");
  *a = std::move(*b);  // the folder held before is removed, the new one kept
  EXPECT_FALSE(fs::exists(pa));
  EXPECT_TRUE(fs::exists(pb));
  EXPECT_EQ(a->path(), pb);
  a->release();
  *a = TempDir{};
  EXPECT_TRUE(fs::exists(pb));
  // After release the folder is no longer owned, so the test removes it itself.
  fs::remove_all(pb);

  std::string pf;
  {
    auto f = TempFile::create(system_temp_dir(), "tw-tp-", ".bin");
    ASSERT_TRUE(f);
    pf = f->path();
    EXPECT_TRUE(pf.ends_with(".bin"));
    ASSERT_TRUE(f->write("abc", 3));
    ASSERT_TRUE(f->finish());
    EXPECT_EQ(fs::file_size(pf), 3u);
    TempFile moved = std::move(*f);
    *f = TempFile{};
    EXPECT_TRUE(fs::exists(pf));
  }
  // The moved-to owner was destroyed at the closing brace, which removed the file.
  EXPECT_FALSE(fs::exists(pf));
}

}  // namespace
}  // namespace tw
