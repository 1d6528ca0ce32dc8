// The key store on the in-memory credential store, with its faults.
#include <memory>

#include "key_store_scenarios.hpp"
#include "platform/in_memory_credential_store.hpp"

namespace vk::app {

std::shared_ptr<platform::CredentialStore> make_scenario_store(const std::string&) {
  return std::make_shared<platform::InMemoryCredentialStore>();
}

namespace {

class KeyStoreFaults : public KeyStoreScenario {
 protected:
  platform::InMemoryCredentialStore& memory() {
    return static_cast<platform::InMemoryCredentialStore&>(*credentials_);
  }
};

TEST_F(KeyStoreFaults, ValuesAreKeptAsUtf16UnderTheServiceAndEmptyReadsAsAbsent) {
  ASSERT_TRUE(set("vk-orvane-ai", "a\xC3\xA9"));
  auto raw = credentials_->read("com.velkor.orvane.desktop", "vk-orvane-ai");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->view(), std::string_view("a\0\xE9\0", 4));
  ASSERT_TRUE(credentials_->write("com.velkor.orvane.desktop", "vk-orvane-ai", {}));
  EXPECT_EQ(get("vk-orvane-ai"), std::nullopt);
}

TEST_F(KeyStoreFaults, AValueOverTheSizeLimitFails) {
  EXPECT_FALSE(set("vk-orvane-ai", std::string(1281, 'x')));  // 2562 bytes as UTF-16
  EXPECT_TRUE(set("vk-orvane-ai", std::string(1280, 'x')));
}

TEST_F(KeyStoreFaults, AFailedReadNeverReplacesTheClientDataKey) {
  const auto made = secret();
  ASSERT_TRUE(made);
  const int writes = memory().writes();
  memory().set_faults({.cannot_read = true});
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_EQ(memory().writes(), writes);
  memory().set_faults({});
  EXPECT_EQ(secret(), made);

  // A migration that fails is a failed read too.
  write_legacy("store.json", "{");
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_EQ(memory().writes(), writes);
  EXPECT_EQ(credential("vk-client-data-key"), made);
}

TEST_F(KeyStoreFaults, AFailedWriteMidMigrationLeavesBothFiles) {
  const std::string main = R"({"vk-astrologer-session":"s","vk-orvane-ai":"o"})";
  write_legacy("store.json", main);
  write_legacy("store.json.tmp", "{}");
  memory().set_faults({.cannot_write = true});
  EXPECT_EQ(get("vk-orvane-ai"), std::nullopt);
  EXPECT_EQ(legacy("store.json"), main);
  EXPECT_TRUE(legacy_exists("store.json.tmp"));
  EXPECT_EQ(remove("vk-client-data-key"), DeleteResult(unexpected(kDeletionFailed)));
}

TEST_F(KeyStoreFaults, WithoutADocumentsFolderOnlyTheCredentialStoreServes) {
  framework::PathResolver nowhere{"com.velkor.orvane",
                                  {dir_ / "app", std::filesystem::path(), std::nullopt}};
  EXPECT_TRUE(store_set(state_, nowhere, "vk-orvane-ai", "v"));
  EXPECT_EQ(std::string(store_get(state_, nowhere, "vk-orvane-ai")->view()), "v");
  EXPECT_EQ(store_delete(state_, nowhere, "vk-orvane-ai"), DeleteResult(true));
}

}  // namespace
}  // namespace vk::app
