/*
 * Checks the unpadded base64url encoder and the state nonce built on it, which turns 32 random
 * bytes into 43 characters. The nonce function is called with its default source for length,
 * alphabet and distinctness, and with a source passed in by the test where the exact text or a
 * failure has to be forced.
 */
#include "crypto/random_token.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace vk {
namespace {

// Neither the plus and slash of ordinary base64 nor the padding sign passes.
bool is_url_safe(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The bytes FB FF show both special characters: their bits split into 62, 63 and, after two zero
// bits are added, 60, which gives "-_8".
TEST(EncodeBase64Url, UnpaddedUrlSafeText) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0x66}, "Zg"},
      {{0x66, 0x6F}, "Zm8"},
      {{0x66, 0x6F, 0x6F}, "Zm9v"},
      {{0xFB, 0xFF}, "-_8"},
      {std::vector<std::uint8_t>(32, 0), std::string(43, 'A')},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_base64url(c.bytes), c.text);
}

TEST(GenerateStateNonce, FortyThreeUrlSafeCharactersFromThirtyTwoBytes) {
  const auto first = generate_state_nonce();
  const auto second = generate_state_nonce();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->size(), kStateNonceLength);
  EXPECT_TRUE(is_url_safe(*first)) << *first;
  EXPECT_NE(*first, *second);

  std::size_t asked = 0;
  const auto ones =
      generate_state_nonce([&](std::span<std::uint8_t> out) -> Expected<void, std::string> {
        asked = out.size();
        std::fill(out.begin(), out.end(), 0xFF);
        return {};
      });
  EXPECT_EQ(asked, kStateNonceBytes);
  // 256 one bits fill 42 groups of six, each an underscore; the last four bits get two zeros,
  // making 60, the character 8.
  EXPECT_EQ(*ones, std::string(42, '_') + "8");
}

TEST(GenerateStateNonce, AThousandTokensAreFortyThreeCharactersAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto token = generate_state_nonce();
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), kStateNonceLength);
    ASSERT_TRUE(is_url_safe(*token)) << *token;
    seen.insert(*token);
  }
  // The set drops repeats, so a single one would leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000U);
}

TEST(GenerateStateNonce, FailingSourceGivesItsTextAndNoToken) {
  const auto failed =
      generate_state_nonce([](std::span<std::uint8_t>) -> Expected<void, std::string> {
        return unexpected(std::string("no entropy"));
      });
  ASSERT_FALSE(failed.has_value());
  // The source's own text is kept behind a fixed prefix.
  EXPECT_EQ(failed.error(), "could not generate state nonce: no entropy");
}

}  // namespace
}  // namespace vk
