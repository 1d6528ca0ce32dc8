/*
 * Checks how subkeys come from a 32-byte root key, how associated data is laid out, and how a
 * project key is sealed into an envelope and opened again. Derivation supplies the wrapping key,
 * the associated data binds the project id and key version, and the envelope tests rest on both.
 * Fixed hex values pin the bytes, while the refusal tests pin which error a bad length or a
 * mismatch gives.
 */
#include "spatial/key_hierarchy.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/hex.hpp"
#include "crypto/crypto.hpp"
#include "spatial/key_labels.hpp"
#include "store/connection.hpp"
#include "support/hex_bytes.hpp"
#include "support/reserved_pages.hpp"
#include "support/temp_dir.hpp"

namespace vk::spatial {
namespace {

using vk::testing::hex_bytes;
using vk::testing::text_bytes;
using Bytes = std::vector<std::uint8_t>;

// Gives the bytes 00 to 1f. The pinned hex results below were computed for this root key, so
// changing it invalidates them.
Bytes counting_key() {
  Bytes key;
  for (std::uint8_t i = 0; i < 32; ++i) key.push_back(i);
  return key;
}

// XORs the counting bytes with the seed, so seed 0xa5 gives a5, a4, a7 and so on. A nonzero seed
// makes every byte differ from counting_key(); seed 0 would return the same key.
Bytes pattern_key(std::uint8_t seed) {
  Bytes key;
  for (std::uint8_t i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(seed ^ i));
  return key;
}

const std::string kProjectId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Computed with an independent HKDF and AES-GCM over the same labels and
// associated-data layout, so the format of databases and envelopes is pinned,
// not only its self-consistency.
TEST(DeriveSubkey, PinsTheDatabaseAndWrappingKeys) {
  const Bytes root = counting_key();
  auto database_key = derive_database_key(root);
  ASSERT_TRUE(database_key.has_value());
  EXPECT_EQ(to_lower_hex(database_key->span()),
            "228384c009ac4bb78fa47606f97f86a73abb10733cb31d3cf09cce525a01ca20");
  auto wrapping_key = derive_wrapping_key(root);
  ASSERT_TRUE(wrapping_key.has_value());
  EXPECT_EQ(to_lower_hex(wrapping_key->span()),
            "7a0202b4a8f4e50ff7179d00399983f33d576b847709e2ece9758ffd7f3e1d19");

  // The generic derivation with the database label must give the same key, which ties
  // derive_database_key to that label.
  auto again = derive_subkey(root, labels::bytes_of(labels::kDatabaseKeyInfo));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(constant_time_equal(again->span(), database_key->span()));
}

// The derived key is what keys the database file: a database made under one
// root key opens under the same root key and not under another.
TEST(DeriveSubkey, DatabaseKeyKeysARealDatabaseFile) {
  vk::testing::TempDir dir;
  const auto path = dir / "zudud-aziri.db";
  auto database_key = derive_database_key(counting_key());
  ASSERT_TRUE(database_key.has_value());
  const store::DatabaseKey key(database_key->data(), store::kDatabaseKeySize);
  {
    // The connection lives only in this block, so it is gone before the file is proved with a key
    // below.
    auto created = store::open_store_connection(path, key);
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(created->execute("CREATE TABLE t (x INTEGER)").has_value());
  }
  EXPECT_TRUE(store::prove_database_key(path, key).has_value());

  auto other = derive_database_key(pattern_key(0x5a));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(
      store::prove_database_key(path, store::DatabaseKey(other->data(), store::kDatabaseKeySize))
          .has_value());
}

TEST(DeriveSubkey, DependsOnInfoAndInputKey) {
  const Bytes root = counting_key();
  auto chunk = derive_subkey(root, labels::bytes_of(labels::kChunkKeyInfo));
  auto backup = derive_subkey(root, labels::bytes_of(labels::kMigrationBackupKeyInfo));
  auto other_root = derive_subkey(pattern_key(0x5a), labels::bytes_of(labels::kChunkKeyInfo));
  ASSERT_TRUE(chunk && backup && other_root);
  EXPECT_EQ(chunk->size(), kKeySize);
  // Each comparison changes one input against chunk: first the info label, then the root key.
  EXPECT_NE(to_lower_hex(chunk->span()), to_lower_hex(backup->span()));
  EXPECT_NE(to_lower_hex(chunk->span()), to_lower_hex(other_root->span()));
}

TEST(DeriveSubkey, RefusesInputKeysOfOtherLengths) {
  // 31 and 33 sit one byte either side of the accepted 32, and 0 covers an empty key.
  for (std::size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    const Bytes key(size, 0x42);
    auto derived = derive_subkey(key, labels::bytes_of(labels::kChunkKeyInfo));
    ASSERT_FALSE(derived.has_value());
    EXPECT_EQ(derived.error(), KeyError::Integrity);
    EXPECT_EQ(derive_database_key(key).error(), KeyError::Integrity);
  }
}

// Each length takes four bytes. For "ab" and the 32-bit value 1 that gives 00000002 6162, then
// 00000004 00000001.
TEST(LengthPrefixedAad, WritesEachPartAfterItsBigEndianLength) {
  struct Case {
    const char* name;
    Expected<Bytes, KeyError> aad;
    std::string hex;
  };
  // An empty part still writes its zero length, so "x", "", "y" cannot read the same as "x", "y".
  // Without the lengths, parts could be regrouped and yield the same bytes.
  const Case cases[] = {
      {"text and 32-bit value", build_length_prefixed_aad({text_part("ab"), be32_part(1)}),
       "0000000261620000000400000001"},
      {"empty part", build_length_prefixed_aad({text_part("")}), "00000000"},
      {"64-bit value", build_length_prefixed_aad({be64_part(0x0102030405060708)}),
       "000000080102030405060708"},
      {"empty between", build_length_prefixed_aad({text_part("x"), text_part(""), text_part("y")}),
       "000000017800000000"
       "0000000179"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.aad.has_value());
    EXPECT_EQ(to_lower_hex(*c.aad), c.hex);
  }
}

TEST(LengthPrefixedAad, RefusesAPartOfFourGibibytes) {
  // A real 4 GiB range of untouched, unbacked pages: the length is refused
  // before a byte of it is read.
  constexpr std::size_t kSize = std::size_t{1} << 32;
  // 2^32 is one more than the largest length four bytes can hold; cut to 32 bits it would be
  // written as 0. The region must outlive the span made over it.
  const vk::testing::ReservedPages region(kSize);
  if (region.data() == nullptr) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const ByteSpan huge(region.data(), kSize);
  auto aad = build_length_prefixed_aad({text_part("label"), huge});
  ASSERT_FALSE(aad.has_value());
  EXPECT_EQ(aad.error(), KeyError::Validation);
}

TEST(ProjectKeyEnvelopeAad, IsLabelVersionIdAndKeyVersion) {
  for (const std::string& id : {std::string(), std::string("p"), kProjectId}) {
    SCOPED_TRACE(id);
    auto aad = project_key_envelope_aad(id, 7);
    ASSERT_TRUE(aad.has_value());
    // 51 is the size without the id: 4 + 23 for the label, 4 + 4 for the version, 4 for the id's
    // length and 4 + 8 for the key version. kProjectId has 36 characters, which makes 87.
    ASSERT_EQ(aad->size(), 51 + id.size());
    Bytes expected = hex_bytes("00000017");
    for (char c : labels::kEnvelopeAad) expected.push_back(static_cast<std::uint8_t>(c));
    for (auto b : hex_bytes("0000000400000001")) expected.push_back(b);
    for (auto b : hex_bytes("000000")) expected.push_back(b);
    expected.push_back(static_cast<std::uint8_t>(id.size()));
    for (char c : id) expected.push_back(static_cast<std::uint8_t>(c));
    for (auto b : hex_bytes("000000080000000000000007")) expected.push_back(b);
    EXPECT_EQ(*aad, expected);
  }
}

TEST(ProjectKeyEnvelope, WrapThenUnwrapReturnsTheKey) {
  const Bytes root = counting_key();
  const Bytes project_key = pattern_key(0xa5);
  auto wrapped = wrap_project_key(root, kProjectId, project_key);
  ASSERT_TRUE(wrapped.has_value());
  // 48 is the 32-byte key plus the 16-byte GCM tag.
  static_assert(sizeof(wrapped->nonce) == 12 && sizeof(wrapped->ciphertext) == 48);

  // Wrapping takes no key version, yet unwrapping must name 1: that is the version bound into the
  // associated data.
  auto unwrapped = unwrap_project_key(root, kProjectId, 1, wrapped->nonce, wrapped->ciphertext);
  ASSERT_TRUE(unwrapped.has_value());
  EXPECT_EQ(Bytes(unwrapped->span().begin(), unwrapped->span().end()), project_key);

  auto second = wrap_project_key(root, kProjectId, project_key);
  ASSERT_TRUE(second.has_value());
  // Equal inputs must still give a different nonce, because reusing one under the same key breaks
  // GCM. The new nonce changes the ciphertext as well.
  EXPECT_NE(wrapped->nonce, second->nonce);
  EXPECT_NE(wrapped->ciphertext, second->ciphertext);
}

// An envelope sealed by an independent implementation with a fixed nonce.
TEST(ProjectKeyEnvelope, OpensAnEnvelopeOfTheStoredFormat) {
  const Bytes nonce = hex_bytes("6465666768696a6b6c6d6e6f");
  const Bytes ciphertext = hex_bytes(
      "ab20c04391ef36105e4726046f5d691e91d1bb0e0a6de85e7cf3ab1dc791274cdb9df38c6c1866d15c94d7a72f"
      "bff2ed");
  auto key = unwrap_project_key(counting_key(), kProjectId, 1, nonce, ciphertext);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Bytes(key->span().begin(), key->span().end()), pattern_key(0xa5));
}

TEST(ProjectKeyEnvelope, UnwrapRefusesEveryMismatchWithIntegrity) {
  const Bytes root = counting_key();
  auto wrapped = wrap_project_key(root, kProjectId, pattern_key(0xa5));
  ASSERT_TRUE(wrapped.has_value());
  const Bytes nonce(wrapped->nonce.begin(), wrapped->nonce.end());
  const Bytes ciphertext(wrapped->ciphertext.begin(), wrapped->ciphertext.end());
  auto flip = [](Bytes bytes, std::size_t at) {
    bytes.at(at) ^= 0x80;
    return bytes;
  };
  // Cuts the end off or pads with zeros: 13 nonce bytes are the real 12 and a 00.
  auto resized = [](Bytes bytes, std::size_t size) {
    bytes.resize(size, 0x00);
    return bytes;
  };

  struct Case {
    const char* name;
    Bytes root;
    std::string project_id;
    std::uint64_t key_version;
    Bytes nonce, ciphertext;
  };
  // Each row changes one thing in an envelope that otherwise opens. Offset 5 lies in the encrypted
  // key, bytes 0 to 31, and offset 47 is the last byte of the tag. Fifteen bytes are too few to
  // hold a tag.
  const Case cases[] = {
      {"another project id", root, kProjectId + "x", 1, nonce, ciphertext},
      {"key version 2", root, kProjectId, 2, nonce, ciphertext},
      {"another root key", pattern_key(0x01), kProjectId, 1, nonce, ciphertext},
      {"root key of 31 bytes", resized(root, 31), kProjectId, 1, nonce, ciphertext},
      {"nonce of 11 bytes", root, kProjectId, 1, resized(nonce, 11), ciphertext},
      {"nonce of 13 bytes", root, kProjectId, 1, resized(nonce, 13), ciphertext},
      {"flipped nonce byte", root, kProjectId, 1, flip(nonce, 0), ciphertext},
      {"flipped ciphertext byte", root, kProjectId, 1, nonce, flip(ciphertext, 5)},
      {"flipped tag byte", root, kProjectId, 1, nonce, flip(ciphertext, 47)},
      {"ciphertext of 15 bytes", root, kProjectId, 1, nonce, resized(ciphertext, 15)},
      {"empty ciphertext", root, kProjectId, 1, nonce, {}},
      {"tag only", root, kProjectId, 1, nonce, Bytes(ciphertext.end() - 16, ciphertext.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = unwrap_project_key(c.root, c.project_id, c.key_version, c.nonce, c.ciphertext);
    ASSERT_FALSE(key.has_value());
    // Every mismatch gives the same error, so callers cannot tell from it which input was wrong.
    EXPECT_EQ(key.error(), KeyError::Integrity);
  }
}

// An authentic envelope, correctly bound, that holds something other than a
// 32-byte key.
TEST(ProjectKeyEnvelope, UnwrapRefusesAuthenticPlaintextsOfOtherLengths) {
  const Bytes root = counting_key();
  auto wrapping_key = derive_wrapping_key(root);
  auto aad = project_key_envelope_aad(kProjectId, 1);
  ASSERT_TRUE(wrapping_key && aad);
  const Bytes nonce(12, 0x24);
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    // Sealed directly, since wrap_project_key refuses a key that is not 32 bytes. Wrapping key and
    // associated data are the ones unwrapping uses, so the tag verifies and the plaintext's length
    // alone causes the refusal.
    auto sealed = crypto::aes256gcm_seal(wrapping_key->span(), nonce, *aad, Bytes(size, 0x77));
    ASSERT_TRUE(sealed.has_value());
    auto key = unwrap_project_key(root, kProjectId, 1, nonce, *sealed);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), KeyError::Integrity);
  }
}

TEST(ProjectKeyEnvelope, WrapRefusesKeysOfOtherLengths) {
  const Bytes root = counting_key();
  EXPECT_EQ(wrap_project_key(root, kProjectId, Bytes(31, 1)).error(), KeyError::Integrity);
  // Here the project key has the right length and the root key is one byte too long.
  EXPECT_EQ(wrap_project_key(Bytes(33, 1), kProjectId, pattern_key(1)).error(),
            KeyError::Integrity);
}

}  // namespace
}  // namespace vk::spatial
