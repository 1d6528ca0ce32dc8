// What secret-holding types leave behind in freed memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/secret_text.hpp"
#include "support/freed_memory_probe.hpp"

namespace vk {
namespace {

using testing::FreedMemoryProbe;

// Long enough never to occur by chance; 39 bytes, so its base64 has no padding.
constexpr std::string_view kSecret = "plaintext-7f3a9c2e51d84b06a1e9-payloads";

TEST(FreedMemoryProbe, SeesAPlainStringFreedWithTheSecret) {
  FreedMemoryProbe probe(kSecret);
  { auto text = std::make_unique<std::string>(std::string(kSecret) + std::string(64, 'x')); }
  EXPECT_GE(probe.hits(), 1U);
  EXPECT_GE(probe.frees(), 1U);
}

TEST(SecretText, LeavesNothingBehindThroughGrowthMovesTruncationAndRelease) {
  FreedMemoryProbe probe(kSecret);
  {
    SecretText text;
    text.append(kSecret);
    // Growth from the inline buffer to the heap and on: each old buffer goes.
    for (int i = 0; i < 200; ++i) text.append(kSecret);
    SecretText moved = std::move(text);
    SecretText assigned(kSecret);
    assigned = std::move(moved);
    assigned.resize(kSecret.size() + 3);
    EXPECT_EQ(assigned.view().substr(0, kSecret.size()), kSecret);
    assigned.clear();
    EXPECT_TRUE(assigned.empty());
  }
  {
    // A short text lives inside the object; the object's own block is freed here.
    auto holder = std::make_unique<SecretText>("short-7f3a9c");
    auto other = std::make_unique<SecretText>(std::move(*holder));
  }
  EXPECT_EQ(probe.hits(), 0U);
  EXPECT_GE(probe.frees(), 3U);
}

TEST(SecretText, AShortTextLeavesNothingInItsOwnBlock) {
  constexpr std::string_view kShort = "k3y-9f2e";
  FreedMemoryProbe probe(kShort);
  {
    auto holder = std::make_unique<SecretText>(kShort);
    auto moved = std::make_unique<SecretText>(std::move(*holder));
    EXPECT_EQ(moved->view(), kShort);
  }
  EXPECT_EQ(probe.hits(), 0U);
}

TEST(Base64Residue, AFailedDecodingWipesWhatItHadDecoded) {
  // The secret decodes first; a character outside the alphabet follows.
  const std::vector<std::uint8_t> secret(kSecret.begin(), kSecret.end());
  const std::string text = base64_encode(secret) + "!AAA";
  FreedMemoryProbe probe(kSecret);
  EXPECT_FALSE(base64_decode(text));
  EXPECT_FALSE(base64_decode_secret(text));
  // Non-zero trailing bits are found only after the last character.
  const std::string trailing = base64_encode(secret) + "AB==";
  EXPECT_FALSE(base64_decode(trailing));
  EXPECT_FALSE(base64_decode_secret(trailing));
  EXPECT_EQ(probe.hits(), 0U);
}

TEST(Base64Residue, SecretDecodingKeepsTheBytesInWipedStorage) {
  const std::vector<std::uint8_t> secret(kSecret.begin(), kSecret.end());
  const std::string text = base64_encode(secret);
  FreedMemoryProbe probe(kSecret);
  {
    auto decoded = base64_decode_secret(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->view(), kSecret);
  }
  EXPECT_EQ(probe.hits(), 0U);
}

}  // namespace
}  // namespace vk
