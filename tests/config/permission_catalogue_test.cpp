// The permission catalogue as compiled in: its manifests, the generation rule
// and the resolution of references.
#include "config/permission_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vk::config {
namespace {

// GoogleTest constructs the fixture anew for each test, so every test reads a freshly built
// catalogue and none depends on another having run.
class PermissionCatalogueTest : public ::testing::Test {
 protected:
  PermissionCatalogue catalogue_ = build_permission_catalogue();
};

TEST_F(PermissionCatalogueTest, SixteenManifestsHold369PermissionsOver184Commands) {
  std::vector<std::string> names;
  std::size_t permissions = 0;
  std::set<std::string> commands;
  for (const auto& [name, manifest] : catalogue_.manifests()) {
    names.push_back(name);
    permissions += manifest.permissions.size();
    for (const auto& [identifier, permission] : manifest.permissions) {
      // The map key and the identifier stored in the permission are two copies of one name and
      // must agree, since lookups go by the one and messages or comparisons may use the other.
      EXPECT_EQ(identifier, permission.identifier);
      for (const std::string& command : permission.commands_allowed) {
        // The manifest name is part of the element, so a command name used by two manifests counts
        // twice, while a command allowed by several permissions of one manifest counts once.
        commands.insert(name + "|" + command);
      }
    }
  }
  // The comparison includes the order: iteration has to give the names sorted, with "core" ahead
  // of the longer names that begin with it.
  EXPECT_EQ(names, (std::vector<std::string>{"core", "core:app", "core:event", "core:image",
                                             "core:menu", "core:path", "core:resources",
                                             "core:tray", "core:webview", "core:window", "http",
                                             "opener", "process", "roomplan", "shell", "updater"}));
  // The two totals belong together: 184 commands with one allow and one deny permission each make
  // 368, and the opener's allow-default-urls, which names no command, makes 369. A new command
  // therefore raises this number by two and the next by one.
  EXPECT_EQ(permissions, 369U);
  EXPECT_EQ(commands.size(), 184U);
}

TEST_F(PermissionCatalogueTest, EveryCommandHasItsAllowAndItsDenyPermissionAndNothingElse) {
  for (const auto& [name, manifest] : catalogue_.manifests()) {
    SCOPED_TRACE(name);
    for (const auto& [identifier, permission] : manifest.permissions) {
      SCOPED_TRACE(identifier);
      EXPECT_FALSE(permission.text);
      EXPECT_FALSE(permission.scope_deny);
      // This permission carries a URL scope instead of a command, so the naming and twin rules
      // below do not apply to it. Its content is checked in the opener test.
      if (identifier == "allow-default-urls") continue;
      EXPECT_FALSE(permission.scope_allow);
      // rfind with position 0 matches at the start of the string alone, so this is a prefix test.
      // Anything else is treated as a deny permission, and the name comparison below fails if it
      // has some third prefix.
      const bool allow = identifier.rfind("allow-", 0) == 0;
      const std::vector<std::string>& listed =
          allow ? permission.commands_allowed : permission.commands_denied;
      // This has to stop the test on failure, because listed[0] is read below.
      ASSERT_EQ(listed.size(), 1U);
      EXPECT_TRUE((allow ? permission.commands_denied : permission.commands_allowed).empty());
      std::string expected = allow ? "allow-" : "deny-";
      // Identifiers use hyphens where commands use underscores: start_room_scan gives
      // allow-start-room-scan and deny-start-room-scan.
      for (char c : listed[0]) expected.push_back(c == '_' ? '-' : c);
      EXPECT_EQ(identifier, expected);
      // Its twin.
      const std::string twin = (allow ? "deny-" : "allow-") + identifier.substr(allow ? 6 : 5);
      const Permission* other = manifest.find_permission(twin);
      ASSERT_NE(other, nullptr) << twin;
      // The twin must list the same command on the opposite side. As each permission of the
      // manifest is visited, the pairing is checked in both directions.
      EXPECT_EQ(allow ? other->commands_denied : other->commands_allowed, listed);
    }
  }
  const PluginManifest* menu = catalogue_.find("core:menu");
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(menu->find_permission("allow-set-as-windows-menu-for-nsapp"), nullptr);
  // The pointer is used without a check because the loop has already required a deny twin for each
  // allow permission, and the line above requires the allow one.
  EXPECT_EQ(menu->find_permission("deny-set-as-windows-menu-for-nsapp")->commands_denied,
            std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
}

TEST_F(PermissionCatalogueTest, DefaultSetsAndTheFieldsAbsentThroughout) {
  for (const auto& [name, manifest] : catalogue_.manifests()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(manifest.default_set);
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->text, "");
    // The addresses are compared, not the contents: find_set must return the manifest's own
    // default set. That set lives apart from permission_sets, which is empty in each manifest.
    EXPECT_EQ(manifest.find_set("default"), &*manifest.default_set);
    EXPECT_EQ(manifest.find_set("all"), nullptr);
    // Set names are matched with their case.
    EXPECT_EQ(manifest.find_set("Default"), nullptr);
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.json_value);
  }
  const PluginManifest& core = *catalogue_.find("core");
  EXPECT_TRUE(core.permissions.empty());
  // The core manifest has no permissions of its own. Its default set names the default sets of
  // nine other manifests, so whoever resolves it has to follow references from set to set.
  EXPECT_EQ(core.default_set->permissions,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  // One command, one allow and one deny permission.
  EXPECT_EQ(catalogue_.find("core:resources")->permissions.size(), 2U);
  EXPECT_EQ(catalogue_.find("core:app")->default_set->permissions[2], "allow-toolkit-version");

  // The framework-version query sorts after supports_multiple_windows.
  std::vector<std::string> app_allows;
  for (const auto& [identifier, permission] : catalogue_.find("core:app")->permissions) {
    if (identifier.rfind("allow-", 0) == 0) app_allows.push_back(identifier);
  }
  // The count is asserted first because the fixed positions 12 to 14 are read next; they are the
  // last three of the fifteen.
  ASSERT_EQ(app_allows.size(), 15U);
  EXPECT_EQ(app_allows[12], "allow-supports-multiple-windows");
  EXPECT_EQ(app_allows[13], "allow-toolkit-version");
  EXPECT_EQ(app_allows[14], "allow-version");
}

TEST_F(PermissionCatalogueTest, TheOpenersDefaultUrlsAndTheRoomScanManifest) {
  const PluginManifest& opener = *catalogue_.find("opener");
  // Three commands with two permissions each, plus allow-default-urls.
  EXPECT_EQ(opener.permissions.size(), 7U);
  const Permission* urls = opener.find_permission("allow-default-urls");
  ASSERT_NE(urls, nullptr);
  EXPECT_TRUE(urls->commands_allowed.empty());
  EXPECT_TRUE(urls->commands_denied.empty());
  ASSERT_TRUE(urls->scope_allow);
  std::vector<std::string> patterns;
  for (const auto& entry : *urls->scope_allow) {
    ASSERT_TRUE(entry.is_object());
    ASSERT_EQ(entry.size(), 1U);
    // Each scope entry is an object with the single key "url". The size check above rules out
    // further keys, and at() throws if the one key has another name.
    patterns.push_back(entry.at("url").get<std::string>());
  }
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_EQ(opener.default_set->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));

  const PluginManifest& roomplan = *catalogue_.find("roomplan");
  std::vector<std::string> rows;
  for (const auto& [identifier, permission] : roomplan.permissions) {
    // Each permission becomes one line, with the allowed commands after the plus and the denied
    // ones after the minus, so a command on the wrong side shows in the text:
    // "deny-start-room-scan + -start_room_scan".
    std::string row = identifier + " +";
    for (const auto& c : permission.commands_allowed) row += c;
    row += " -";
    for (const auto& c : permission.commands_denied) row += c;
    rows.push_back(row);
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{"allow-is-room-scan-available +is_room_scan_available -",
                                      "allow-start-room-scan +start_room_scan -",
                                      "deny-is-room-scan-available + -is_room_scan_available",
                                      "deny-start-room-scan + -start_room_scan"}));
  // The set keeps its own listed order, start before is, although the permissions themselves
  // iterate the other way round.
  EXPECT_EQ(roomplan.default_set->permissions,
            (std::vector<std::string>{"allow-start-room-scan", "allow-is-room-scan-available"}));
}

TEST_F(PermissionCatalogueTest, ResolutionFollowsSetsKeepsRepeatsAndNamesWhatIsMissing) {
  const std::string_view references[] = {"process:default", "process:allow-restart",
                                         "process:deny-exit", "opener:allow-default-urls",
                                         "core:resources:default"};
  // Five references give four commands. process:default brings exit and restart, and allow-restart
  // brings restart again, which stays as a repeat. deny-exit neither adds a row nor takes exit
  // away, and allow-default-urls has no command to add. The last one shows that the plugin of
  // core:resources is plain "resources", while the manifest keeps its full name.
  auto resolved = catalogue_.resolve(references);
  ASSERT_TRUE(resolved) << resolved.error();
  std::vector<std::string> keys;
  for (const auto& command : *resolved) {
    keys.push_back(command.manifest + " " + command.plugin + "|" + command.command);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"process process|exit", "process process|restart",
                                            "process process|restart",
                                            "core:resources resources|close"}));
  const std::string_view unknown[] = {"process:allow-fly"};
  // A missing permission is reported with the whole reference, a missing manifest with the
  // manifest's name alone.
  EXPECT_EQ(catalogue_.resolve(unknown).error(), "unknown permission `process:allow-fly`");
  const std::string_view no_manifest[] = {"nope:default"};
  EXPECT_EQ(catalogue_.resolve(no_manifest).error(), "unknown permission manifest `nope`");
}

}  // namespace
}  // namespace vk::config
