// Names of the install's own folders, and recognising them again.
#include "update/install_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::update {
namespace {

// A prefix is "." + name + ".update-" + kind word + "-", and a six-character suffix follows it.
TEST(InstallNames, AreHiddenFitAnyFileSystemAndAreKnownAgainByKind) {
  EXPECT_EQ(install_folder_prefix("tarnwick", InstallFolder::Unpacked), ".tarnwick.update-new-");
  EXPECT_EQ(install_folder_prefix("tarnwick", InstallFolder::Held), ".tarnwick.update-old-");
  EXPECT_EQ(install_folder_prefix("tarnwick", InstallFolder::Staged), ".tarnwick.update-stage-");

  // 199 ASCII bytes and then two-byte characters: the cut falls inside one
  // and moves back before it.
  std::string name(199, 'a');
  for (int i = 0; i < 40; ++i) name += "\xc3\xa9";
  for (auto kind : {InstallFolder::Unpacked, InstallFolder::Held, InstallFolder::Staged}) {
    const std::string prefix = install_folder_prefix(name, kind);
    EXPECT_LE(prefix.size() + 6, 255u);
    EXPECT_EQ(prefix.substr(0, 200), "." + std::string(199, 'a'));
    EXPECT_EQ(prefix[200], '.');
    EXPECT_EQ(install_folder_kind(prefix + "aB3dE9", name), kind);
  }

  struct Case {
    const char* entry;
    InstallFolder kind;
  } cases[] = {
      {".tarnwick.update-new-Ab12Cd", InstallFolder::Unpacked},
      {".tarnwick.update-old-000000", InstallFolder::Held},
      {".tarnwick.update-stage-zZzZzZ", InstallFolder::Staged},
      {".tarnwick.update-old-Ab12C", InstallFolder::None},
      {".tarnwick.update-old-Ab12CdE", InstallFolder::None},
      {".tarnwick.update-old-Ab 2Cd", InstallFolder::None},
      {"tarnwick.update-old-Ab12Cd", InstallFolder::None},
      {".tarnwick2.update-old-Ab12Cd", InstallFolder::None},
      {".tarnwick.update-cache-Ab12Cd", InstallFolder::None},
      {"tarnwick", InstallFolder::None},
  };
  // A match needs the leading dot, exactly this name, a known kind word and exactly six letters or
  // digits. Anything else gives None.
  for (const auto& c : cases) EXPECT_EQ(install_folder_kind(c.entry, "tarnwick"), c.kind) << c.entry;
}

}  // namespace
}  // namespace tw::update
