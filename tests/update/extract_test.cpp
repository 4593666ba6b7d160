// Unpacking with the safe path policy, on archives written with libarchive.
#include "update/extract.hpp"

#include <gtest/gtest.h>

#include "tests/update/support.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// entry_components splits on '/', drops empty and "." parts, then drops the first component. An
// absolute name, an empty name and every case containing ".." are refused. For example,
// "Other/a//b/./c" gives a, b, c.
TEST(EntryComponents, DropsTheFirstComponentAndRefusesEscapes) {
  struct Case {
    const char* name;
    const char* joined;  // nullptr: refused
  } cases[] = {
      {"Tarnwick.app/Contents/Info.plist", "Contents/Info.plist"},
      {"./Tarnwick.app/Contents/", "Contents"},
      {"Other/a//b/./c", "a/b/c"},
      {"Tarnwick.app", ""},
      {"Tarnwick.app/", ""},
      {"/etc/passwd", nullptr},
      {"Tarnwick.app/../x", nullptr},
      {"../Tarnwick.app/x", nullptr},
      {"Tarnwick.app/a/../../x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parts = entry_components(c.name);
    if (!c.joined) {
      EXPECT_FALSE(parts) << c.name;
      continue;
    }
    ASSERT_TRUE(parts) << c.name << ": " << parts.error();
    // Joined with '/', so a name holding only the top folder gives "".
    std::string joined;
    for (const auto& p : *parts) joined += (joined.empty() ? "" : "/") + p;
    EXPECT_EQ(joined, c.joined) << c.name;
  }
}

// The top folder is dropped whatever its name. The hard link's target is named by its archive
// path.
TEST(Extract, UnpacksFilesFoldersModesAndLinksBelowTheTopFolder) {
  Scratch dir;
  std::string archive = dir / "r.tar.gz", dest = dir / "dest";
  fs::create_directories(dest);
  auto entries = release_entries("Renamed.app", "2.0.0");
  entries.push_back({Entry::Symlink, "Renamed.app/Contents/current", "", "tarnwick", 0777});
  entries.push_back({Entry::Hardlink, "Renamed.app/Contents/again", "", "Renamed.app/Contents/version.txt", 0644});
  entries.push_back({Entry::File, "Renamed.app/Contents/setuid", "x", "", 04755});
  entries.push_back({Entry::File, "Renamed.app/Contents/version.txt", "2.0.1", "", 0644});  // a later copy wins
  write_archive(archive, entries);
  auto s = extract_archive(archive, dest);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(dest + "/Contents/version.txt"), "2.0.1");
  // "again" was linked while version.txt held 2.0.0. The later copy replaces version.txt instead
  // of writing through the shared file, so "again" keeps the old text.
  EXPECT_EQ(read_file(dest + "/Contents/again"), "2.0.0");
  EXPECT_TRUE(fs::is_symlink(dest + "/Contents/current"));
  EXPECT_EQ(fs::read_symlink(dest + "/Contents/current"), "tarnwick");
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/Contents/tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest + "/Contents/setuid").c_str(), &st), 0);
  // 04755 becomes 0755, with the set-id bit stripped.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bits from an archive
  EXPECT_FALSE(fs::exists(dest + "/Renamed.app"));
}

// The listing is rebuilt from what is left on disk, and the stale entry is dropped. Links carry
// mode 0, and a hard link is listed as an ordinary file. A folder that replaces a link appears as
// a folder with the archive's mode.
TEST(Extract, ListsExactlyWhatItLeavesAsTheArchiveGaveIt) {
  Scratch dir;
  std::string archive = dir / "r.tar.gz", dest = dir / "dest";
  fs::create_directories(dest);
  auto entries = release_entries("Renamed.app", "2.0.0");
  entries.push_back({Entry::Symlink, "Renamed.app/Contents/current", "", "tarnwick", 0777});
  entries.push_back({Entry::Hardlink, "Renamed.app/Contents/again", "", "Renamed.app/Contents/version.txt", 0644});
  entries.push_back({Entry::File, "Renamed.app/Contents/setuid", "x", "", 04755});
  entries.push_back({Entry::File, "Renamed.app/Contents/version.txt", "2.0.1", "", 0640});  // a later copy wins
  entries.push_back({Entry::File, "Renamed.app/implied/deeper/file", "f", "", 0600});     // folders not in the archive
  entries.push_back({Entry::Symlink, "Renamed.app/swap", "", "x", 0777});
  entries.push_back({Entry::Dir, "Renamed.app/swap", "", "", 0750});  // a folder replaces the link
  write_archive(archive, entries);
  TreeListing listing;
  listing["stale"] = TreeEntry{};
  // Under umask 077 these folders would otherwise come out 0700.
  const mode_t saved = ::umask(077);  // implied folders are 0755 whatever the umask
  auto s = extract_archive(archive, dest, &listing);
  ::umask(saved);
  ASSERT_TRUE(s) << s.error();

  using K = TreeEntry::Kind;
  const TreeListing expected = {
      {"Contents", {K::Folder, 0755, "", ""}},
      {"Contents/tarnwick", {K::File, 0755, sha256_hex("#!/bin/sh\necho 2.0.0\n"), ""}},
      {"Contents/version.txt", {K::File, 0640, sha256_hex("2.0.1"), ""}},
      {"Contents/again", {K::File, 0644, sha256_hex("2.0.0"), ""}},
      {"Contents/current", {K::Link, 0, "", "tarnwick"}},
      {"Contents/setuid", {K::File, 0755, sha256_hex("x"), ""}},
      {"implied", {K::Folder, 0755, "", ""}},
      {"implied/deeper", {K::Folder, 0755, "", ""}},
      {"implied/deeper/file", {K::File, 0600, sha256_hex("f"), ""}},
      {"swap", {K::Folder, 0750, "", ""}},
  };
  // The returned listing and a fresh read of the disk must agree.
  EXPECT_EQ(listing, expected);
  EXPECT_EQ(read_tree(dest), expected);
}

// Each case starts from a fresh dest and outside. It must fail, leave outside empty and leave the
// victim's content intact, and a link count of 1 shows no hard link to the victim was made.
TEST(Extract, RefusesHostileArchivesAndWritesNothingOutside) {
  Scratch dir;
  const std::string outside = dir / "outside";
  const std::string victim = dir / "victim";
  write_file(victim, "keep");
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"absolute path", {{Entry::File, outside + "/abs", "x"}}},
      {"dot-dot", {{Entry::Dir, "T"}, {Entry::File, "T/../../outside/dd", "x"}}},
      {"dot-dot in the middle", {{Entry::File, "T/a/../../../outside/dd", "x"}}},
      {"through an absolute symlink",
       {{Entry::Symlink, "T/link", "", outside, 0777}, {Entry::File, "T/link/evil", "x"}}},
      {"through a relative symlink",
       {{Entry::Symlink, "T/up", "", "../..", 0777}, {Entry::File, "T/up/outside/evil", "x"}}},
      {"file over a symlink to a folder",
       {{Entry::Symlink, "T/dir", "", outside, 0777}, {Entry::Dir, "T/dir/sub"}}},
      {"hard link to an absolute path", {{Entry::Hardlink, "T/hl", "", victim}}},
      {"hard link with dot-dot", {{Entry::Hardlink, "T/hl", "", "T/../../victim"}}},
      {"hard link through a symlink",
       {{Entry::Symlink, "T/l", "", dir.path(), 0777}, {Entry::Hardlink, "T/hl", "", "T/l/victim"}}},
      {"hard link to nothing unpacked", {{Entry::Hardlink, "T/hl", "", "T/nothing"}}},
      {"character device", {{Entry::CharDevice, "T/null"}}},
      {"fifo", {{Entry::Fifo, "T/fifo"}}},
  };
  for (const auto& c : cases) {
    fs::create_directories(outside);
    std::string archive = dir / "hostile.tar.gz", dest = dir / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest);
    write_archive(archive, c.entries);
    auto s = extract_archive(archive, dest);
    EXPECT_FALSE(s) << c.what;
    EXPECT_TRUE(fs::is_empty(outside)) << c.what;
    EXPECT_EQ(read_file(victim), "keep") << c.what;
    EXPECT_EQ(fs::hard_link_count(victim), 1u) << c.what;
    fs::remove_all(outside);
  }
}

// Plain text, an empty file and a gzip stream that does not hold a tar must all fail. The gzip
// case is made with gzip -kf.
TEST(Extract, FailsOnWhatIsNotAGzipTar) {
  Scratch dir;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"plain text", "hello, this is no archive"}, {"empty file", ""}, {"gzip of text", ""}};
  write_file(dir / "plain", "hello");
  auto gz = run_tool({"gzip", "-kf", dir / "plain"});
  ASSERT_TRUE(gz && *gz == 0);
  cases[2].bytes = read_file(dir / "plain.gz");
  for (const auto& c : cases) {
    write_file(dir / "bad.tar.gz", c.bytes);
    fs::create_directories(dir / "dest");
    EXPECT_FALSE(extract_archive(dir / "bad.tar.gz", dir / "dest")) << c.what;
  }
  // A truncated archive fails too, instead of giving half a bundle.
  write_archive(dir / "good.tar.gz", release_entries("T", std::string(200000, 'v')));
  std::string whole = read_file(dir / "good.tar.gz");
  write_file(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  fs::create_directories(dir / "dest2");
  EXPECT_FALSE(extract_archive(dir / "cut.tar.gz", dir / "dest2"));
}

}  // namespace
}  // namespace tw::update
