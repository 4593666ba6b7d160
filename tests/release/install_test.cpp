// `cmake --install` of this build gives an application folder that works where
// it lands: the program beside its server, the command in bin/ as a link into
// it, the icons, and a desktop entry that starts exactly the installed program.
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using tw::test_support::Child;
using tw::test_support::read_file;
using tw::test_support::run;
using tw::test_support::RunOptions;
using tw::test_support::TempDir;

namespace {

const fs::path kBuild = TW_BINARY_DIR;

struct PngSize {
  std::uint32_t width = 0, height = 0;
};
PngSize png_size(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Installs this build under `prefix`; the failure text when it did not work.
std::string install_into(const fs::path& prefix) {
  const auto r = run({"cmake", "--install", kBuild.string(), "--prefix", prefix.string()});
  return r.exit_code == 0 ? std::string() : r.out + r.err;
}

class InstalledFolder : public ::testing::Test {
 protected:
  TempDir tmp_{"tw-install"};
  fs::path prefix_ = tmp_.path() / "prefix";
  fs::path app_ = prefix_ / "lib" / "tarnwick";
};

TEST_F(InstalledFolder, HoldsTheProgramBesideItsServerAndNothingElse) {
  ASSERT_EQ(install_into(prefix_), "");
  EXPECT_TRUE(executable_file(app_ / "tarnwick"));
  EXPECT_TRUE(executable_file(app_ / "tarnwick-server"));
  // The updater replaces this folder as a whole; anything else kept here
  // would vanish with the next update.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(app_)) ++entries;
  EXPECT_EQ(entries, 2u);

  const fs::path link = prefix_ / "bin" / "tarnwick";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path("../lib/tarnwick/tarnwick"));
  EXPECT_EQ(fs::canonical(link), fs::canonical(app_ / "tarnwick"));

  struct Icon {
    const char* size;
    std::uint32_t pixels;
  };
  for (const Icon icon : {Icon{"32x32", 32}, Icon{"128x128", 128}, Icon{"256x256", 256}}) {
    SCOPED_TRACE(icon.size);
    const auto s = png_size(prefix_ / "share/icons/hicolor" / icon.size / "apps/org.tarnwick.app.png");
    EXPECT_EQ(s.width, icon.pixels);
    EXPECT_EQ(s.height, icon.pixels);
  }
}

// The launcher parses Exec twice (string escapes, then a command line); a
// prefix with characters special to either must still start this program.
TEST_F(InstalledFolder, DesktopEntryIsValidAndStartsTheInstalledProgram) {
  for (const std::string folder : {"plain", "with space", "q\"uote$dollar`tick'apos"}) {
    SCOPED_TRACE(folder);
    const fs::path prefix = tmp_.path() / folder;
    ASSERT_EQ(install_into(prefix), "");
    const fs::path entry = prefix / "share/applications/org.tarnwick.app.desktop";
    const auto valid = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out.find("error"), std::string::npos) << valid.out;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << "GLib refused the entry (or its TryExec)";
    // What a launcher runs: the string value, field codes expanded, then
    // split as a command line.
    char* exec = g_desktop_app_info_get_string(info, "Exec");
    ASSERT_NE(exec, nullptr);
    const std::string command = std::regex_replace(exec, std::regex("%%"), "%");
    g_free(exec);
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) << command;
    ASSERT_EQ(argc, 1) << command;
    EXPECT_EQ(std::string(argv[0]), (prefix / "bin" / "tarnwick").string());
    g_strfreev(argv);
    char* icon = g_desktop_app_info_get_string(info, "Icon");
    EXPECT_STREQ(icon, "org.tarnwick.app");
    g_free(icon);
    EXPECT_STREQ(g_desktop_app_info_get_categories(info), "Utility;");
    g_object_unref(info);
  }
}

// Software centres list the application from its AppStream metainfo: valid,
// naming this build's version, the installed desktop entry and icon, and a
// screenshot under the folder releases are uploaded to.
TEST_F(InstalledFolder, AppStreamMetainfoIsValidAndNamesTheInstalledEntry) {
  ASSERT_EQ(install_into(prefix_), "");
  const fs::path metainfo = prefix_ / "share/metainfo/org.tarnwick.app.metainfo.xml";
  ASSERT_TRUE(fs::is_regular_file(metainfo));
  const auto valid = run({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;

  const std::string xml = read_file(metainfo);
  auto has = [&](const std::string& text) { return xml.find(text) != std::string::npos; };
  EXPECT_TRUE(has("<component type=\"desktop-application\">")) << xml;
  EXPECT_TRUE(has("<id>org.tarnwick.app</id>")) << xml;
  EXPECT_TRUE(has("<name>Tarnwick</name>")) << xml;
  EXPECT_TRUE(has("<summary>")) << xml;
  EXPECT_TRUE(has("<description>")) << xml;
  EXPECT_TRUE(has("<metadata_license>CC0-1.0</metadata_license>")) << xml;
  EXPECT_TRUE(has("<project_license>LicenseRef-proprietary</project_license>")) << xml;
  EXPECT_TRUE(has("<release version=\"" TW_BUILT_VERSION "\" date=\"")) << xml;
  const std::string base = std::regex_replace(std::string(TW_RELEASE_BASE_URL), std::regex("/+$"), "");
  EXPECT_TRUE(has("<image type=\"source\">" + base + "/")) << xml;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(xml, m, std::regex(R"(<launchable type="desktop-id">([^<]+)</launchable>)"))) << xml;
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "share/applications" / m[1].str())) << m[1];
  ASSERT_TRUE(std::regex_search(xml, m, std::regex(R"(<icon type="stock">([^<]+)</icon>)"))) << xml;
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "share/icons/hicolor/128x128/apps" / (m[1].str() + ".png"))) << m[1];
}

// Started through the link in bin/, from a working folder and a home with no
// server in them, the program can only have found the server beside its real
// executable.
TEST_F(InstalledFolder, ProgramStartedThroughTheLinkFindsTheServerBesideIt) {
  ASSERT_EQ(install_into(prefix_), "");
  const fs::path home = tmp_.path() / "home", work = tmp_.path() / "work", log = tmp_.path() / "tarnwick.log";
  const fs::path runtime = tmp_.path() / "xdg-runtime";
  fs::create_directories(home);
  fs::create_directories(work);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  RunOptions options;
  options.cwd = work;
  // Its own instance lock, so no other run on this account takes it for a second start.
  options.env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
  auto app = Child::start({(prefix_ / "bin" / "tarnwick").string()}, options, log);
  ASSERT_TRUE(app.has_value());
  struct Cleanup {
    std::optional<Child>& app;
    fs::path prefix;
    ~Cleanup() {
      app->stop(SIGTERM, std::chrono::seconds(3));
      tw::test_support::kill_processes_under(prefix);
    }
  } cleanup{app, prefix_};

  const std::regex ready(R"(UI server ready on port (\d+))");
  std::smatch m;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !app->poll()) {
    text = read_file(log);
    if (std::regex_search(text, m, ready) && text.find("Window created for") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::regex_search(text, m, ready)) << text;
  EXPECT_NE(text.find("Window created for http://127.0.0.1:" + m[1].str()), std::string::npos) << text;

  // The UI server that runs is the installed one.
  const auto lsof = run({"lsof", "-nP", "-t", "-iTCP@127.0.0.1:" + m[1].str(), "-sTCP:LISTEN"});
  ASSERT_EQ(lsof.exit_code, 0) << lsof.err;
  const std::string pid = lsof.out.substr(0, lsof.out.find('\n'));
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / pid / "exe"), fs::canonical(app_ / "tarnwick-server"));
}

}  // namespace
