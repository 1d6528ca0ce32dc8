// The compiled-in context: the main window, identity, version, plugin
// settings and the data nothing reads yet.
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "config/content_security_policy.hpp"
#include "config/deployment.hpp"
#include "config/embedded_assets.hpp"

namespace vk::config {
namespace {

using framework::WindowSettings;

// Builds the application context from the embedded asset table and compares it, value by value,
// with literals written out here. GoogleTest makes a new fixture object for each test, so every
// test of the class gets its own context, while the icon and the asset entries behind it are
// shared storage, which two tests check by address. The remaining tests need no context: they take
// version texts through parse_semver and hand the results to compare_semver.
class AppContextTest : public ::testing::Test {
 protected:
  AppContext context_ = build_app_context(embedded_asset_table());
};

TEST_F(AppContextTest, OneMainWindowWithItsEightSettingsAndTheDefaults) {
  ASSERT_EQ(context_.config.windows.size(), 1U);
  const WindowSettings& window = context_.config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_TRUE(window.create);
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Velkor Orvane");
  EXPECT_EQ(window.width, 1440);
  EXPECT_EQ(window.height, 900);
  EXPECT_EQ(window.min_width, 1100);
  EXPECT_EQ(window.min_height, 720);
  EXPECT_TRUE(window.center);
  EXPECT_EQ(window.theme, framework::Theme::Dark);

  // Pointers to members let one loop check the whole list, at the price of a message that gives an
  // index: "flag 12" is fullscreen, counting from zero. A row added in the middle shifts the later
  // numbers.
  const std::pair<bool WindowSettings::*, bool> flags[] = {
      {&WindowSettings::drag_drop_enabled, true},
      {&WindowSettings::resizable, true},
      {&WindowSettings::maximizable, true},
      {&WindowSettings::minimizable, true},
      {&WindowSettings::closable, true},
      {&WindowSettings::focus, true},
      {&WindowSettings::focusable, true},
      {&WindowSettings::visible, true},
      {&WindowSettings::decorations, true},
      {&WindowSettings::shadow, true},
      {&WindowSettings::allow_link_preview, true},
      {&WindowSettings::general_autofill_enabled, true},
      {&WindowSettings::fullscreen, false},
      {&WindowSettings::transparent, false},
      {&WindowSettings::maximized, false},
      {&WindowSettings::always_on_bottom, false},
      {&WindowSettings::always_on_top, false},
      {&WindowSettings::visible_on_all_workspaces, false},
      {&WindowSettings::content_protected, false},
      {&WindowSettings::skip_taskbar, false},
      {&WindowSettings::hidden_title, false},
      {&WindowSettings::accept_first_mouse, false},
      {&WindowSettings::incognito, false},
      {&WindowSettings::zoom_hotkeys_enabled, false},
      {&WindowSettings::browser_extensions_enabled, false},
      {&WindowSettings::use_https_scheme, false},
      {&WindowSettings::javascript_disabled, false},
      {&WindowSettings::disable_input_accessory_view, false},
  };
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    EXPECT_EQ(window.*flags[i].first, flags[i].second) << "flag " << i;
  }
  EXPECT_EQ(window.title_bar_style, framework::TitleBarStyle::Visible);
  EXPECT_EQ(window.scroll_bar_style, framework::ScrollBarStyle::Default);

  // Everything not set by the configuration is as a fresh WindowSettings has
  // it, and nothing of that is set.
  WindowSettings expected;
  expected.title = "Velkor Orvane";
  expected.width = 1440;
  expected.height = 900;
  expected.min_width = 1100;
  expected.min_height = 720;
  expected.center = true;
  expected.theme = framework::Theme::Dark;
  // Comparing the whole struct catches a changed field that neither the flag list nor the single
  // checks mention, as far as WindowSettings equality covers it.
  EXPECT_EQ(window, expected);
  // The window has just been compared with expected, so asking whether anything here is set
  // answers for both. An optional tested this way counts as set whenever it holds a value, even
  // false or zero.
  EXPECT_FALSE(expected.x || expected.y || expected.max_width || expected.max_height ||
               expected.prevent_overflow || expected.user_agent || expected.window_classname ||
               expected.traffic_light_position || expected.tabbing_identifier ||
               expected.additional_browser_args || expected.window_effects || expected.parent ||
               expected.proxy_url || expected.devtools || expected.background_color ||
               expected.background_throttling || expected.data_directory ||
               expected.data_store_identifier || expected.activity_name ||
               expected.created_by_activity_name || expected.requested_by_scene_identifier);
}

TEST_F(AppContextTest, IdentityTextsAndVersion) {
  EXPECT_EQ(context_.config.product_name, "Velkor Orvane");
  EXPECT_EQ(context_.config.version, "0.11.18");
  EXPECT_EQ(context_.config.identifier, "com.velkor.orvane");
  EXPECT_EQ(context_.package.name, "Velkor Orvane");
  // The configuration holds the version as text and the package holds it as numbers, so a version
  // change must reach both: "0.11.18" there, and 0, 11, 18 with empty pre-release and build texts
  // here.
  EXPECT_EQ(context_.package.version, (SemVer{0, 11, 18, "", ""}));
  EXPECT_TRUE(context_.package.version.pre_release.empty());
  EXPECT_EQ(context_.package.authors, "Velkor");
  EXPECT_EQ(context_.package.description,
            "Velkor Orvane \xe2\x80\x94 native desktop shell for the professional Vedic-astrology "
            "app.");
  EXPECT_EQ(context_.package.description.size(), 80U);  // 78 characters, one of them an em dash
  EXPECT_EQ(context_.package.package_name, "velkor-orvane");
  EXPECT_EQ(context_.default_icon.size(), 4096U);
  // Equal contents would not be enough here: the same address shows that the context points at the
  // icon's own storage, which therefore has to outlive it.
  EXPECT_EQ(context_.default_icon.data(), default_window_icon().data());  // borrowed
}

TEST_F(AppContextTest, PluginSettingsHoldExactlyShellAndUpdater) {
  const PluginSettings& plugins = context_.config.plugins;
  ASSERT_EQ(plugins.size(), 2U);
  EXPECT_EQ(plugins.at("shell"), json::Value::parse(R"({"open":true})"));

  const json::Value& updater = plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  ASSERT_EQ(updater.size(), 2U);
  const json::Value expected_endpoints = json::Value::array(
      {"https://" + std::string(deployment::kUpdateHost) + "/latest.json",
       "https://" + std::string(deployment::kUpdateMirrorHost) + "/latest.json"});
  EXPECT_EQ(updater.at("endpoints"), expected_endpoints);

  // The key decodes to the two-line minisign file, whose key line holds
  // "Ed", the key id the comment names (little-endian) and 32 key bytes.
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  // 152 Base64 characters are 38 groups of four, and 38 x 3 gives the 114 bytes expected below.
  // Those split into a 56-byte comment, a newline at 56, 56 Base64 characters from 57 and a
  // newline at 113. The sizes are asserted before the fixed offsets are used.
  ASSERT_EQ(pubkey.size(), 152U);
  const auto file = base64_decode(pubkey);
  ASSERT_TRUE(file.has_value());
  const std::string text(file->begin(), file->end());
  ASSERT_EQ(text.size(), 114U);
  const std::string comment = text.substr(0, 56);
  const std::string prefix = "untrusted comment: minisign public key: ";
  ASSERT_EQ(comment.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text[56], '\n');
  EXPECT_EQ(text[113], '\n');
  const auto key = base64_decode(text.substr(57, 56));
  ASSERT_TRUE(key.has_value());
  // 56 characters in 14 groups give 42 bytes: 2 for "Ed", 8 for the key id and 32 for the key.
  ASSERT_EQ(key->size(), 42U);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
  std::string key_id;
  // Bytes 2 to 9 hold the id with the lowest byte first, so walking from 9 down to 2 writes it in
  // reading order. Each byte gives its high half and then its low half: 0xA3 adds "A" and then
  // "3". The 16 digits fill what the 40-character prefix leaves of the 56-character comment.
  for (int i = 9; i >= 2; --i) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    key_id += kDigits[(*key)[static_cast<std::size_t>(i)] >> 4];
    key_id += kDigits[(*key)[static_cast<std::size_t>(i)] & 15];
  }
  EXPECT_EQ(comment.substr(prefix.size()), key_id);
}

TEST_F(AppContextTest, SecurityBuildAndBundleData) {
  const SecuritySettings& security = context_.config.security;
  // Both sides come from the program, so this shows that the context carries the policy unchanged
  // and says nothing about what the policy contains.
  EXPECT_EQ(security.content_security_policy, content_security_policy());
  EXPECT_FALSE(security.dev_content_security_policy.has_value());
  EXPECT_TRUE(security.policy_modification_disabled_for.empty());
  EXPECT_EQ(security.pattern, PagePattern::Plain);
  EXPECT_FALSE(security.asset_protocol_enabled);
  EXPECT_TRUE(security.asset_protocol_scope.empty());
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_TRUE(security.headers.empty());
  EXPECT_EQ(context_.config.build.dev_url, "http://localhost:5273/");
  EXPECT_EQ(context_.config.build.frontend_dist, "../dist");
  EXPECT_EQ(context_.config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/64x64.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico",
                                      "icons/icon.icns"}));
  EXPECT_EQ(context_.config.bundle.external_binaries,
            (std::vector<std::string>{"binaries/vk-engine", "binaries/vk-whatsapp-connector"}));
}

TEST_F(AppContextTest, TheAssetTableIsHeldNotCopied) {
  const AssetTable table = embedded_asset_table();
  EXPECT_EQ(context_.assets.entries().data(), table.entries().data());
  EXPECT_TRUE(context_.assets.get("/index.html").has_value());
}

TEST(SemVer, ParsesAndRefuses) {
  EXPECT_EQ(parse_semver("0.11.18"), (SemVer{0, 11, 18, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+build.7"), (SemVer{1, 2, 3, "rc.1", "build.7"}));
  // Build metadata may start with zeros, unlike the numeric pre-release identifier in "1.2.3-01"
  // below.
  EXPECT_EQ(parse_semver("1.0.0+001"), (SemVer{1, 0, 0, "", "001"}));
  // These fail for missing or extra parts, leading zeros in numbers, empty identifiers, a
  // character outside the permitted set, or text before the number. The last one starts with 2 to
  // the power 64, one more than a 64-bit unsigned number can hold.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

// The precedence chain of semver.org, then what build metadata and numeric
// identifiers change (nothing, and numbers by value).
TEST(SemVer, PrecedenceFollowsTheStandardsChain) {
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                              "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                              "1.2.0",       "1.10.0",        "2.0.0-0",
                                              "2.0.0",       "10.0.0"};
  // The position in the list is the expected rank, and comparing all 14 x 14 pairs covers both
  // directions and each version with itself. For "1.0.0-beta.2" at 4 and "1.0.0-beta.11" at 5 the
  // result must be -1, which comparing the identifiers as text would get wrong.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int order =
          compare_semver(parse_semver(ascending[i]).value(), parse_semver(ascending[j]).value());
      EXPECT_EQ(order, i < j ? -1 : (i > j ? 1 : 0)) << ascending[i] << " vs " << ascending[j];
    }
  }
  EXPECT_EQ(compare_semver(parse_semver("1.0.0+5").value(), parse_semver("1.0.0").value()), 0);
  // When the shared identifiers are equal, the longer list ranks higher.
  EXPECT_EQ(compare_semver(parse_semver("1.0.0-a.1.b").value(), parse_semver("1.0.0-a.1").value()),
            1);
}

}  // namespace
}  // namespace vk::config
