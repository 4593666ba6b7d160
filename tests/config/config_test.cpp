// The compiled-in configuration as the generator built it from config/.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.hpp"

namespace tw::config {
namespace {

// The build options this tree was configured with; empty means "keep the
// settings' value".
const std::string kOptPubkey = TW_OPT_PUBKEY;
// These come from macros set when the tree is configured, so the expectations below branch on them
// instead of assuming the settings' defaults.
const std::string kOptVersion = TW_OPT_VERSION;
const std::string kOptEndpoint = TW_OPT_ENDPOINT;
constexpr bool kOptInsecure = TW_OPT_INSECURE;

// The pubkey the settings file carries until a real key is set; it is expected whenever no pubkey
// option was given.
const std::string kPlaceholder = "REPLACE_THIS_PUBKEY_WHEN_RELEASES_START";
// The updater endpoint in the settings file; it is expected whenever no endpoint option was given.
const std::string kEndpoint = "https://releases.tarnwick.org/tarnwick/latest.json";

// Collects the command names of an access table in table order, so the test can check that order
// as well as the set of names.
std::vector<std::string> names(std::span<const CommandGrants> table) {
  std::vector<std::string> out;
  for (const auto& c : table) out.emplace_back(c.command);
  return out;
}

// The expected list is written out by plugin and then sorted. The compiled table must already be
// sorted for its look-up, so the comparison is between sorted lists.
TEST(AccessData, AllowsExactlyTheDefaultSetsOfCoreAndUpdaterToLocalPagesInEveryWindow) {
  std::vector<std::string> expected = {
      // app (7)
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|shell_version", "plugin:app|version",
      // event (4)
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      // image (5)
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      // menu (22)
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      // path (8)
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      // resources (1)
      "plugin:resources|close",
      // tray (11)
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      // updater (4)
      "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
      "plugin:updater|install",
      // webview (4)
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      // window (26)
      "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
      "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
      "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
      "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
      "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
      "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
      "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
      "plugin:window|theme", "plugin:window|title",
  };
  // The per-plugin counts in the comments add up to 92, so a name dropped or added while editing
  // the list fails here first.
  ASSERT_EQ(expected.size(), 92u);
  std::sort(expected.begin(), expected.end());

  const Config c = construct();
  auto got = names(c.access.allowed);
  // The decision looks names up by binary search.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // On a sorted list adjacent_find finds any neighbouring duplicates, so no command may appear
  // twice.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  // Sorting again changes nothing when the order check passed, but it keeps the set comparison
  // meaningful if that check failed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);

  // Every allowed command must have exactly one grant: local origin, every window through the "*"
  // label, no webview labels and no remote URL pattern.
  for (const auto& cmd : c.access.allowed) {
    SCOPED_TRACE(std::string(cmd.command));
    ASSERT_EQ(cmd.grants.size(), 1u);
    const Grant& g = cmd.grants[0];
    EXPECT_EQ(g.origin, OriginKind::Local);
    ASSERT_EQ(g.window_labels.size(), 1u);
    EXPECT_EQ(g.window_labels[0], "*");
    EXPECT_TRUE(g.webview_labels.empty());
    EXPECT_TRUE(g.remote_url_pattern.empty());
  }
  EXPECT_TRUE(c.access.refused.empty());
  EXPECT_FALSE(c.access.program_command_check);
}

TEST(Settings, CarryTheIdentityAndThePackageInformation) {
  const Config c = construct();
  // A version option given at configure time replaces the settings' version, so the expected text
  // follows it.
  const std::string version = kOptVersion.empty() ? "1.0.3" : kOptVersion;
  EXPECT_EQ(c.product_name, "Tarnwick");
  EXPECT_EQ(c.version, version);
  EXPECT_EQ(c.identifier, "org.tarnwick.app");
  EXPECT_EQ(c.package.name, "Tarnwick");
  EXPECT_EQ(c.package.package_name, "tarnwick");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "");
  // The parsed parts are checked only against the settings' own version, since an option could
  // carry any version, pre-release or build.
  if (kOptVersion.empty()) {
    EXPECT_EQ(c.package.version.major, 1u);
    EXPECT_EQ(c.package.version.minor, 0u);
    EXPECT_EQ(c.package.version.patch, 3u);
    EXPECT_EQ(c.package.version.pre, "");
    EXPECT_EQ(c.package.version.build, "");
  }
}

TEST(Settings, OpenNoWindowServeNoPageFilesAndAddNoProtections) {
  const Config c = construct();
  // The page source and the development URL are the same local server address, in normalised form.
  EXPECT_EQ(c.frontend_dist, "http://localhost:8100/");
  EXPECT_EQ(c.dev_url, "http://localhost:8100/");
  // No windows and no embedded page assets are configured, so both lists must be empty.
  EXPECT_TRUE(c.windows.empty());
  EXPECT_TRUE(c.assets.empty());
  EXPECT_FALSE(c.tray_icon);
  EXPECT_FALSE(c.macos_private_api);
  EXPECT_TRUE(c.with_global_api);
  EXPECT_EQ(c.security.csp, "");
  EXPECT_EQ(c.security.dev_csp, "");
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.asset_protocol);
  EXPECT_TRUE(c.security.asset_scope.empty());
  EXPECT_EQ(c.security.pattern, "brownfield");

  // The icon list is copied into string_views so that the whole list, in its order, can be
  // compared at once.
  std::vector<std::string_view> icons(c.bundle_icons.begin(), c.bundle_icons.end());
  EXPECT_EQ(icons, (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                   "icons/icon.icns", "icons/icon.ico"}));
  // Exactly one external binary is listed.
  ASSERT_EQ(c.external_bin.size(), 1u);
  EXPECT_EQ(c.external_bin[0], "binaries/tarnwick-server");
}

TEST(Settings, GiveTheUpdaterOneEndpointAndItsKey) {
  const Config c = construct();
  ASSERT_EQ(c.plugins.size(), 1u);
  EXPECT_EQ(c.plugins[0].name, "updater");
  // An unknown plugin name yields an empty section rather than an error.
  EXPECT_EQ(c.plugin_json("nothing"), "");

  // The updater section is kept as JSON text, so it is parsed here to check its members.
  auto section = nlohmann::json::parse(c.plugin_json("updater"));
  ASSERT_TRUE(section["endpoints"].is_array());
  ASSERT_EQ(section["endpoints"].size(), 1u);
  EXPECT_EQ(section["endpoints"][0], kOptEndpoint.empty() ? kEndpoint : kOptEndpoint);
  // The endpoint and the key follow the build options when they were given, and the settings file
  // otherwise.
  EXPECT_EQ(section["pubkey"], kOptPubkey.empty() ? kPlaceholder : kOptPubkey);
  // The insecure-transport member is present and true only when that option was on; otherwise it
  // must be absent, not false.
  if (kOptInsecure)
    EXPECT_EQ(section["dangerousInsecureTransportProtocol"], true);
  else
    EXPECT_FALSE(section.contains("dangerousInsecureTransportProtocol"));
}

TEST(Settings, FileKeepsAPlaceholderKeyThatAsksToBeReplaced) {
  // Reads the settings source file itself, not the compiled configuration, to check the
  // placeholder stays in the tree.
  std::ifstream in(TW_SETTINGS_FILE);
  ASSERT_TRUE(in) << TW_SETTINGS_FILE;
  auto s = nlohmann::json::parse(in);
  const std::string key = s["plugins"]["updater"]["pubkey"];
  // A length of 39, only capital letters and underscores, and three required words pin the
  // placeholder's shape together.
  EXPECT_EQ(key.size(), 39u);
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char ch) { return (ch >= 'A' && ch <= 'Z') || ch == '_'; }))
      << key;
  for (const char* word : {"REPLACE", "RELEASES", "START"}) EXPECT_NE(key.find(word), std::string::npos) << word;
  // The file's endpoint list must be exactly the one default endpoint.
  EXPECT_EQ(s["plugins"]["updater"]["endpoints"], nlohmann::json::array({kEndpoint}));
}

TEST(DefaultIcon, HoldsThePixelsOfThe32PixelIconAsASecondDecoderReadsThem) {
  const Config c = construct();
  ASSERT_EQ(c.default_icon.width, 32u);
  ASSERT_EQ(c.default_icon.height, 32u);
  // 32 by 32 pixels at 4 bytes per pixel gives 4096 bytes of RGBA.
  ASSERT_EQ(c.default_icon.rgba.size(), 4096u);

  // Decodes the same icon file with the external convert program, asking for raw 8-bit RGBA on
  // standard output, so that the two decoders can be compared byte for byte.
  auto r = tw::test_support::run({"/usr/bin/convert", TW_ICON_32, "-depth", "8", "rgba:-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 4096u);
  // Both sides become byte vectors so that EXPECT_EQ compares their contents and prints any
  // difference.
  std::vector<std::uint8_t> theirs(r.out.begin(), r.out.end());
  std::vector<std::uint8_t> ours(c.default_icon.rgba.begin(), c.default_icon.rgba.end());
  EXPECT_EQ(ours, theirs);

  // Agreement would prove little for a blank picture.
  int opaque = 0, clear = 0, partial = 0;
  // Starting at index 3 and stepping by 4 visits each pixel's alpha byte. Each is counted as
  // opaque (255), clear (0) or partial, and all three kinds must occur.
  for (std::size_t i = 3; i < ours.size(); i += 4) (ours[i] == 255 ? opaque : ours[i] == 0 ? clear : partial)++;
  EXPECT_GT(opaque, 0);
  EXPECT_GT(clear, 0);
  EXPECT_GT(partial, 0);
}

}  // namespace
}  // namespace tw::config
