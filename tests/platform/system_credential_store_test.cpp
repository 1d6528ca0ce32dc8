// The credential store the program runs on, through its interface only: the
// desktop keyring on Linux (run inside a private keyring session), the
// Credential Manager on Windows (run under Wine here). One source for both.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/credential_text.hpp"
#include "platform/random.hpp"
#include "platform/system_credential_store.hpp"
#include "support/credential_reads.hpp"

namespace vk::platform {
namespace {

using vk::testing::bytes_of;
using vk::testing::outcome;

class SystemCredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A service of this run's own, so no earlier or parallel run is seen.
    std::array<std::uint8_t, 8> salt{};
    ASSERT_TRUE(fill_random(salt));
    service_ = "com.velkor.orvane.test.";
    for (std::uint8_t byte : salt) service_ += "0123456789abcdef"[byte & 0xF];
  }
  void TearDown() override {
    for (const char* account : {"raw-key", "text-value", "largest", "too-large"})
      (void)store_->remove(service_, account);
  }
  std::shared_ptr<CredentialStore> store_ = make_system_credential_store();
  std::string service_;
};

TEST_F(SystemCredentialStore, RoundTripsRawBytesAndUtf16TextAndTellsMissingFromFailure) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  key[0] = 0x00;  // zero bytes and high bytes survive as they are
  key[31] = 0xFF;
  auto text = encode_credential_text("\xC3\x84rger \xE2\x9C\x93 \xF0\x9F\x99\x82 \"quoted\"");
  ASSERT_TRUE(text);

  EXPECT_EQ(outcome(*store_, service_, "raw-key"), "missing");
  ASSERT_TRUE(store_->write(service_, "raw-key", key));
  ASSERT_TRUE(store_->write(service_, "text-value", text->span()));

  auto read_key = store_->read(service_, "raw-key");
  ASSERT_TRUE(read_key && read_key->has_value());
  EXPECT_EQ(bytes_of(**read_key), std::vector<std::uint8_t>(key.begin(), key.end()));
  auto read_text = store_->read(service_, "text-value");
  ASSERT_TRUE(read_text && read_text->has_value());
  auto decoded = decode_credential_text((*read_text)->span());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->view(), "\xC3\x84rger \xE2\x9C\x93 \xF0\x9F\x99\x82 \"quoted\"");

  // Entries are told apart by service and by account.
  EXPECT_EQ(outcome(*store_, service_ + ".other", "raw-key"), "missing");
  EXPECT_EQ(outcome(*store_, service_, "raw-key-other"), "missing");

  // A write replaces the value.
  const std::array<std::uint8_t, 1> replaced{42};
  ASSERT_TRUE(store_->write(service_, "raw-key", replaced));
  EXPECT_EQ(outcome(*store_, service_, "raw-key"), "*");

  EXPECT_EQ(*store_->remove(service_, "raw-key"), CredentialDeleted::Deleted);
  EXPECT_EQ(*store_->remove(service_, "raw-key"), CredentialDeleted::Missing);
  EXPECT_EQ(outcome(*store_, service_, "raw-key"), "missing");

  // A name the store cannot hold is a failure, never a missing entry.
  EXPECT_EQ(outcome(*store_, service_, "bad-\xFF"), "failure");
  EXPECT_EQ(outcome(*store_, std::string(service_) + std::string(1, '\0'), "raw-key"), "failure");
  EXPECT_FALSE(store_->write(service_, "bad-\xC0\xAF", key));
  EXPECT_FALSE(store_->remove(service_, "bad-\xFF"));
}

TEST_F(SystemCredentialStore, KeepsValuesUpToTheLimitAndRefusesLongerOnesWithoutWriting) {
  std::vector<std::uint8_t> largest(kDefaultCredentialSizeLimit);
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(store_->write(service_, "largest", largest));
  auto read = store_->read(service_, "largest");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(bytes_of(**read), largest);

  const std::vector<std::uint8_t> too_large(kDefaultCredentialSizeLimit + 1, 0x5A);
  EXPECT_FALSE(store_->write(service_, "too-large", too_large));
  EXPECT_EQ(outcome(*store_, service_, "too-large"), "missing");
  // Nor does a refused write touch an existing entry.
  EXPECT_FALSE(store_->write(service_, "largest", too_large));
  read = store_->read(service_, "largest");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(bytes_of(**read), largest);
}

}  // namespace
}  // namespace vk::platform
