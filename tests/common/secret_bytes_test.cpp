/*
 * Checks that a secret byte buffer keeps its content while it grows, shrinks and changes owner,
 * and that the comparison and hex helpers get length, letter case and nibble order right.
 */
#include "common/secret_bytes.hpp"
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vk {
namespace {

TEST(SecretBytes, AppendsAcrossGrowthAndKeepsContent) {
  SecretBytes secret;
  for (int i = 0; i < 1000; ++i) secret.append(std::string_view("ab"));
  EXPECT_EQ(secret.size(), 2000u);
  EXPECT_EQ(secret.view().substr(0, 4), "abab");
  // Shrinking keeps the front: the first three bytes of "abab..." are "aba".
  secret.resize(3);
  EXPECT_EQ(secret.view(), "aba");
}

TEST(SecretBytes, MoveLeavesSourceEmpty) {
  SecretBytes a = SecretBytes::from_text("key material");
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(b.view(), "key material");
  b = SecretBytes::from_text("x");
  EXPECT_EQ(b.view(), "x");
}

TEST(SecretBytes, ReserveAvoidsReallocation) {
  SecretBytes secret;
  secret.reserve(64);
  const auto* before = secret.data();
  // 64 one-byte appends fill the reservation exactly, so none of them may move the data.
  for (int i = 0; i < 64; ++i) secret.append(std::string_view("z"));
  EXPECT_EQ(secret.data(), before);
}

TEST(ConstantTimeEqual, ComparesLengthAndContent) {
  const std::array<std::uint8_t, 3> a{1, 2, 3};
  const std::array<std::uint8_t, 3> b{1, 2, 4};
  const std::array<std::uint8_t, 2> c{1, 2};
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  // c is the first two bytes of a, so comparing only the shared length would call them equal.
  EXPECT_FALSE(constant_time_equal(a, c));
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_lower_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_lower_hex_secret(bytes).view(), "000fa0ff");
}

}  // namespace
}  // namespace vk
