/*
 * Checks the one-shot SHA-256 helper against fixed digests, then uses it and those digests to
 * check the incremental hasher, which must give the same result however the input is cut up.
 */
#include "common/sha256.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(Sha256Hex, KnownAnswers) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The explicit length keeps the NUL and the "b", which a C-string reading would drop.
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex(with_nul), sha256_hex(std::string_view("a")));
}

TEST(Sha256, PiecesGiveTheDigestOfTheirConcatenation) {
  Sha256 empty;
  EXPECT_EQ(empty.finish_hex(), sha256_hex(std::string_view("")));

  // One million "a" fed in uneven pieces, some empty, across block edges.
  Sha256 pieces;
  std::size_t fed = 0;
  // Sizes run 0, 13, 104, 741, ...; the last piece is cut so that the total is exactly one
  // million.
  for (std::size_t size = 0; fed < 1000000; size = (size * 7 + 13) % 70000) {
    const std::size_t n = std::min(size, 1000000 - fed);
    pieces.update(std::string(n, 'a'));
    fed += n;
  }
  Sha256 moved(std::move(pieces));
  EXPECT_EQ(moved.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  Sha256 abc;
  abc.update(std::string_view("a"));
  abc.update(std::string_view("bc"));
  const auto digest = abc.finish();
  // First and last of the 32 bytes of the "abc" digest above.
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(Sha256DeathTest, ASpentHasherIsNotFedAgain) {
  Sha256 spent;
  (void)spent.finish();
  EXPECT_DEATH(spent.update(std::string_view("x")), "SHA-256 hasher already spent");
}

}  // namespace
}  // namespace vk
