/*
 * Drives the key-store commands against a temporary Documents folder and a supplied credential
 * store, then checks both the answers and what each place still holds. The tests are defined here,
 * so each program that includes this header registers them, and it must define make_scenario_store
 * to link. Commands go through the fixture's wrappers, while its credential and legacy helpers
 * look behind them. Order matters within a test: a command may first move the legacy files into
 * the credential store, so files are planted before the command that should meet them.
 */
#pragma once
// The key store's scenarios over a credential store that each test program
// supplies (`make_scenario_store`): in memory, the desktop keyring, or the
// Credential Manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/desktop/key_store.hpp"
#include "common/runtime.hpp"
#include "framework/app_handle.hpp"
#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vk::app {

using DeleteResult = Expected<bool, std::string_view>;

// A fresh, empty store for one test.
std::shared_ptr<platform::CredentialStore> make_scenario_store(const std::string& scope);

class KeyStoreScenario : public ::testing::Test {
 protected:
  // A missing value and a failure both come out as nullopt; a test that must tell them apart also
  // looks at credential() or the legacy files.
  std::optional<std::string> get(std::string_view key) {
    auto value = store_get(state_, runtime_, paths_, key);
    if (!value) return std::nullopt;
    return std::string(value->view());
  }
  bool set(std::string_view key, std::string_view value) {
    return store_set(state_, runtime_, paths_, key, value);
  }
  DeleteResult remove(std::string_view key) { return store_delete(state_, runtime_, paths_, key); }
  std::optional<std::string> secret() {
    auto value = secret_get_or_create(state_, runtime_, paths_);
    if (!value) return std::nullopt;
    return std::string(value->view());
  }
  // The credential as stored, bypassing the legacy file.
  std::optional<std::string> credential(std::string_view key) {
    // The outer result is empty when the read failed, the inner one when nothing is stored.
    auto value = read_credential(*credentials_, key);
    if (!value || !*value) return std::nullopt;
    return std::string((*value)->view());
  }
  void write_legacy(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(state_folder_);
    testing::write_file(state_folder_ / name, text);
  }
  std::string legacy(const std::string& name) { return testing::read_file(state_folder_ / name); }
  bool legacy_exists(const std::string& name) {
    return std::filesystem::exists(state_folder_ / name);
  }

  // Members are initialised in this order: dir_ gives the scope and the paths, and state_ takes
  // credentials_. Being destroyed in reverse, state_ goes before runtime_ and the folder goes
  // last.
  testing::TempDir dir_;
  Runtime runtime_;
  std::shared_ptr<platform::CredentialStore> credentials_ =
      make_scenario_store(dir_.path().filename().string());
  StoreState state_{credentials_};
  framework::PathResolver paths_{"com.velkor.orvane",
                                 {dir_ / "app", dir_ / "Documents", std::nullopt}};
  // Must be the folder the key store derives from Documents, or write_legacy would plant files
  // that no command reads.
  std::filesystem::path state_folder_ = dir_ / "Documents" / "Velkor Orvane" / ".state";
};

TEST_F(KeyStoreScenario, ValuesRoundTripOnlyForAllowedKeys) {
  EXPECT_EQ(get("vk-astrologer-session"), std::nullopt);
  EXPECT_TRUE(set("vk-astrologer-session", "s\xC3\xA9ssion"));
  EXPECT_EQ(get("vk-astrologer-session"), "s\xC3\xA9ssion");
  // An empty value is refused and leaves the stored one in place.
  EXPECT_FALSE(set("vk-astrologer-session", ""));
  EXPECT_EQ(get("vk-astrologer-session"), "s\xC3\xA9ssion");

  EXPECT_FALSE(set("other", "x"));
  EXPECT_EQ(get("other"), std::nullopt);
  EXPECT_EQ(remove("other"), DeleteResult(unexpected(kKeyNotAllowed)));
  // Keys are matched by case.
  EXPECT_EQ(remove("VK-ORVANE-AI"), DeleteResult(unexpected(kKeyNotAllowed)));

  EXPECT_EQ(remove("vk-astrologer-session"), DeleteResult(true));
  EXPECT_EQ(get("vk-astrologer-session"), std::nullopt);
  // Nothing left to delete is an answer of false, not an error.
  EXPECT_EQ(remove("vk-astrologer-session"), DeleteResult(false));
  // No command creates the legacy folder.
  EXPECT_FALSE(std::filesystem::exists(state_folder_));
}

TEST_F(KeyStoreScenario, TheLegacyFileMovesIntoTheCredentialStore) {
  write_legacy("store.json",
               R"({"vk-astrologer-session":"from-file","zeta":{"b":[1,{}],"a":null},"alpha":2})");
  // Asking for one key moves every allowed member, even when the key asked for is in neither
  // place.
  EXPECT_EQ(get("vk-orvane-ai"), std::nullopt);
  EXPECT_EQ(credential("vk-astrologer-session"), "from-file");
  // The other members keep their text exactly, a line each, sorted by key.
  EXPECT_EQ(legacy("store.json"), "{\n  \"alpha\": 2,\n  \"zeta\": {\"b\":[1,{}],\"a\":null}\n}");
  EXPECT_FALSE(legacy_exists("store.json.migrating"));
}

TEST_F(KeyStoreScenario, AStoredCredentialWinsOverTheFile) {
  // Set before the file exists, so that the migration finds a credential already there and drops
  // "stale".
  ASSERT_TRUE(set("vk-client-data-key", "kept"));
  write_legacy("store.json", R"({"vk-client-data-key":"stale"})");
  // "lost" is not an allowed key. In store.json it would be kept, but in the companion it goes
  // with the file.
  write_legacy("store.json.tmp", R"({"vk-orvane-ai":"from-tmp","lost":1})");
  EXPECT_EQ(get("vk-client-data-key"), "kept");
  EXPECT_EQ(credential("vk-orvane-ai"), "from-tmp");
  // Emptied, the file goes; the companion goes after every migration.
  EXPECT_FALSE(legacy_exists("store.json"));
  EXPECT_FALSE(legacy_exists("store.json.tmp"));
}

TEST_F(KeyStoreScenario, AMalformedAllowedMemberBlocksEveryKeyUntilDeleted) {
  // The empty string is the malformed member; the valid "s" beside it is held back too.
  write_legacy("store.json", R"({"vk-orvane-ai":"","vk-astrologer-session":"s","other":1})");
  for (std::string_view key : kAllowedStoreKeys) EXPECT_EQ(get(key), std::nullopt) << key;
  // The credential is written, but the migration fails.
  EXPECT_FALSE(set("vk-client-data-key", "c"));
  EXPECT_EQ(credential("vk-client-data-key"), "c");
  EXPECT_EQ(secret(), std::nullopt);
  // Deleting another key is refused, and deletes nothing.
  EXPECT_EQ(remove("vk-client-data-key"), DeleteResult(unexpected(kDeletionFailed)));
  EXPECT_EQ(credential("vk-client-data-key"), "c");

  // The bad member is taken out of the file before the migration runs, so the deletion succeeds
  // and "s" can move.
  EXPECT_EQ(remove("vk-orvane-ai"), DeleteResult(true));
  EXPECT_EQ(get("vk-astrologer-session"), "s");
  EXPECT_EQ(legacy("store.json"), "{\n  \"other\": 1\n}");
}

TEST_F(KeyStoreScenario, UnreadableLegacyFilesFailEveryMigration) {
  for (const char* text : {"not json", "[1]", "\xFF", R"({"vk-orvane-ai":5})"}) {
    write_legacy("store.json.tmp", text);
    EXPECT_EQ(get("vk-orvane-ai"), std::nullopt) << text;
    // A failed migration leaves the companion byte for byte as it was.
    EXPECT_EQ(legacy("store.json.tmp"), text);
  }
  // With the companion gone, only the folder standing in for store.json can cause the next
  // failure.
  std::filesystem::remove(state_folder_ / "store.json.tmp");
  std::filesystem::create_directory(state_folder_ / "store.json");
  EXPECT_EQ(get("vk-orvane-ai"), std::nullopt);
}

TEST_F(KeyStoreScenario, TheClientDataKeyIsMadeOnceUntilDeleted) {
  const auto first = secret();
  ASSERT_TRUE(first);
  // 32 bytes in unpadded base64url: 256 bits at 6 a character is 42.7, rounded up to 43.
  EXPECT_EQ(first->size(), 43U);
  EXPECT_EQ(
      first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(secret(), first);
  EXPECT_EQ(get("vk-client-data-key"), first);
  EXPECT_EQ(remove("vk-client-data-key"), DeleteResult(true));
  const auto second = secret();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST_F(KeyStoreScenario, DeletingAMemberOnlyInTheFileAnswersTrue) {
  write_legacy("store.json.tmp", R"({"vk-orvane-ai":"t","keep":true})");
  // True although the credential store never held the key: taking it out of the file counts as a
  // deletion.
  EXPECT_EQ(remove("vk-orvane-ai"), DeleteResult(true));
  EXPECT_EQ(credential("vk-orvane-ai"), std::nullopt);
  // The companion was rewritten without the member, then removed by the
  // migration (which has no allowed key left to move).
  EXPECT_FALSE(legacy_exists("store.json.tmp"));
}

}  // namespace vk::app
