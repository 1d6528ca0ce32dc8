#include "crypto/argon2id.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "common/hex.hpp"
#include "support/hex_bytes.hpp"

namespace vk::crypto {
namespace {

using vk::testing::text_bytes;

// RFC 9106, section 5.3: Argon2id, version 0x13, 32 KiB, 3 passes, 4 lanes,
// with a secret value and associated data. It pins the meaning and order of
// every parameter on the path that production derivations take.
TEST(Argon2id, MatchesRfc9106Vector) {
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03),
      associated_data(12, 0x04);
  auto tag = detail::argon2id_derive_full(password, salt, secret, associated_data,
                                          Argon2idParams{32, 3, 4, 32});
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(to_lower_hex(tag->span()),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Without secret or associated data, as production derives: the reference
// implementation's own Argon2id vector (64 MiB, 2 passes, 1 lane), and one at
// the recovery cost (64 MiB, 3 passes, 1 lane) computed with an independent
// implementation.
TEST(Argon2id, MatchesVectorsWithoutSecretOrAssociatedData) {
  struct Vector {
    const char* name;
    std::vector<std::uint8_t> password, salt;
    Argon2idParams params;
    const char* tag;
  };
  std::vector<std::uint8_t> counting_salt;
  for (std::uint8_t i = 0; i < 16; ++i) counting_salt.push_back(i);
  const Vector vectors[] = {
      {"reference",
       text_bytes("password"),
       text_bytes("somesalt"),
       {65536, 2, 1, 32},
       "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7"},
      {"recovery cost",
       text_bytes("correct horse battery"),
       counting_salt,
       {65536, 3, 1, 32},
       "904b42492da04031a468a6d1d51689848c15e5c88d8587b0186dce574b8c4bcc"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto tag = argon2id_derive(v.password, v.salt, v.params);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(to_lower_hex(tag->span()), v.tag);
  }
}

// Callers take the derivation as a value; the real one must be such a value.
static_assert(std::is_convertible_v<decltype(&argon2id_derive), Argon2idFunction>);

TEST(Argon2id, RefusesParametersTheAlgorithmDoesNotAllow) {
  const auto password = text_bytes("password");
  const std::vector<std::uint8_t> salt(16, 0x02);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> salt;
    Argon2idParams params;
  };
  const Case cases[] = {
      {"salt under 8 bytes", std::vector<std::uint8_t>(7, 0x02), {64, 1, 1, 32}},
      {"no passes", salt, {64, 0, 1, 32}},
      {"no lanes", salt, {64, 1, 0, 32}},
      {"memory under 8 KiB per lane", salt, {15, 1, 2, 32}},
      {"output under 4 bytes", salt, {64, 1, 1, 3}},
      {"no output", salt, {64, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tag = argon2id_derive(password, c.salt, c.params);
    ASSERT_FALSE(tag.has_value());
    EXPECT_EQ(tag.error(), CryptoError::InvalidArgument);
  }
}

}  // namespace
}  // namespace vk::crypto
