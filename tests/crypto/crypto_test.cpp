/*
 * Checks HKDF-SHA256, AES-256-GCM and the random source against published vectors and against
 * input they must refuse. The vectors are kept as hex text: hex_bytes turns them into bytes for
 * the call, and the result is turned back into hex, so a mismatch prints readably. The two GCM
 * vector tests share one table, which the first seals and opens row by row and the second takes
 * its last row from as the message to alter. Refusals are expected as error values, with wrong
 * sizes told apart from data that does not authenticate.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.hpp"
#include "platform/random.hpp"
#include "support/hex_bytes.hpp"

namespace vk::crypto {
namespace {

using vk::testing::hex_bytes;

std::string hex_of(std::span<const std::uint8_t> bytes) { return to_lower_hex(bytes); }

// RFC 5869, appendix A, test cases 1 to 3 (SHA-256). Case 3 has neither salt
// nor info, which must mean the zero salt and empty info.
struct HkdfVector {
  const char* name;
  std::string ikm;
  std::string salt;
  std::string info;
  // Counted in bytes, unlike the hex fields around it: 42 here goes with 84 digits in okm.
  std::size_t length;
  std::string okm;
};

// Both ends are included, so 0xb0 to 0xff gives 80 bytes. The counter is an int because an 8-bit
// one would wrap from 0xff to 0 and the loop would not end.
std::string range_hex(int first, int last) {
  std::vector<std::uint8_t> bytes;
  for (int b = first; b <= last; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  return to_lower_hex(bytes);
}

TEST(Hkdf, MatchesRfc5869Vectors) {
  std::string ikm_0b;
  for (int i = 0; i < 22; ++i) ikm_0b += "0b";
  const HkdfVector table[] = {
      {"case 1", ikm_0b, "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range_hex(0x00, 0x4f), range_hex(0x60, 0xaf), range_hex(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c"
       "65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", ikm_0b, "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : table) {
    SCOPED_TRACE(v.name);
    auto okm = hkdf_sha256(hex_bytes(v.salt), hex_bytes(v.ikm), hex_bytes(v.info), v.length);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(hex_of(okm->span()), v.okm);
  }
}

TEST(Hkdf, RefusesLengthsOutsideTheExpandLimit) {
  const auto ikm = hex_bytes("0b0b0b0b");
  // HKDF numbers its output blocks with one byte, so it can give at most 255 blocks of 32 bytes,
  // 8160 in all. One byte more is refused, and so is a length of zero.
  for (std::size_t length : {std::size_t{0}, std::size_t{255 * 32 + 1}}) {
    auto okm = hkdf_sha256({}, ikm, {}, length);
    ASSERT_FALSE(okm.has_value());
    EXPECT_EQ(okm.error(), CryptoError::InvalidArgument);
  }
  // The limit itself is still allowed, which fixes the boundary from both sides.
  EXPECT_TRUE(hkdf_sha256({}, ikm, {}, 255 * 32).has_value());
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13 to
// 16 (the AES-256 cases with 96-bit nonces).
struct GcmVector {
  const char* name;
  std::string key;
  std::string nonce;
  std::string plaintext;
  std::string aad;
  std::string ciphertext;
  std::string tag;
};

// Cases 15 and 16 share these strings. They have to stay above kGcmVectors, because objects of one
// file are initialised in the order of their definitions and the table copies from them.
const std::string kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const std::string kPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
    "49a6b525b16aedf5aa0de657ba637b391aafd255";
const std::string kCipher15 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
    "56828838c5f61e6393ba7a0abcc9f662898015ad";

// Case 16 uses the first 120 hex digits, or 60 bytes, of the plaintext and ciphertext of case 15,
// so its last block is partial. The prefix fits because key and nonce are the same, and in counter
// mode the ciphertext depends on nothing else but the plaintext; the tags differ.
const GcmVector kGcmVectors[] = {
    {"case 13", std::string(64, '0'), std::string(24, '0'), "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", kKey15, "cafebabefacedbaddecaf888", kPlain15, "", kCipher15,
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", kKey15, "cafebabefacedbaddecaf888", kPlain15.substr(0, 120),
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", kCipher15.substr(0, 120),
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, SealsAndOpensPublishedVectors) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const auto key = hex_bytes(v.key);
    const auto nonce = hex_bytes(v.nonce);
    const auto aad = hex_bytes(v.aad);
    auto sealed = aes256gcm_seal(key, nonce, aad, hex_bytes(v.plaintext));
    ASSERT_TRUE(sealed.has_value());
    // The sealed form is the ciphertext with the 16-byte tag directly behind it, and nothing else;
    // the nonce is not part of it. For case 13, with no plaintext, it is the tag alone.
    EXPECT_EQ(hex_of(*sealed), v.ciphertext + v.tag);

    auto opened = aes256gcm_open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex_of(opened->span()), v.plaintext);
  }
}

// Every alteration of what was sealed must fail, and fail without handing
// back any plaintext.
TEST(AesGcm, EveryTamperingFailsWithoutPlaintext) {
  // Case 16 is the row with associated data, which the aad alterations below need.
  const auto& v = kGcmVectors[3];
  const auto key = hex_bytes(v.key);
  const auto nonce = hex_bytes(v.nonce);
  const auto aad = hex_bytes(v.aad);
  const auto sealed = hex_bytes(v.ciphertext + v.tag);
  // The index of the first tag byte: 76 sealed bytes less 16 give 60, so byte 59 is the last of
  // the ciphertext.
  const std::size_t tag_at = sealed.size() - kGcmTagSize;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, nonce, aad, sealed;
    CryptoError expected;
  };
  // The vector is taken by value, so each case alters its own copy and the originals stay intact
  // for the next one. One changed bit is the smallest alteration there is.
  auto flip = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
  };
  // Cuts the vector or pads it with 0xca, depending on the size asked for.
  auto resized = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size, 0xca);
    return bytes;
  };
  // Each case differs from the valid message in one argument. Where the sizes are acceptable, the
  // failure has to come from the tag check; a nonce other than 12 bytes, a key other than 32 or
  // input shorter than a tag is InvalidArgument. Cutting one byte leaves 75, still enough for a
  // tag, so the last 16 bytes are read as one and fail to verify.
  const Case cases[] = {
      {"first ciphertext byte", key, nonce, aad, flip(sealed, 0),
       CryptoError::AuthenticationFailed},
      {"last ciphertext byte", key, nonce, aad, flip(sealed, tag_at - 1),
       CryptoError::AuthenticationFailed},
      {"first tag byte", key, nonce, aad, flip(sealed, tag_at), CryptoError::AuthenticationFailed},
      {"last tag byte", key, nonce, aad, flip(sealed, sealed.size() - 1),
       CryptoError::AuthenticationFailed},
      {"first aad byte", key, nonce, flip(aad, 0), sealed, CryptoError::AuthenticationFailed},
      {"last aad byte", key, nonce, flip(aad, aad.size() - 1), sealed,
       CryptoError::AuthenticationFailed},
      {"aad dropped", key, nonce, {}, sealed, CryptoError::AuthenticationFailed},
      {"nonce byte", key, flip(nonce, 11), aad, sealed, CryptoError::AuthenticationFailed},
      {"key byte", flip(key, 31), nonce, aad, sealed, CryptoError::AuthenticationFailed},
      {"byte appended", key, nonce, aad, resized(sealed, sealed.size() + 1),
       CryptoError::AuthenticationFailed},
      {"last byte cut", key, nonce, aad, resized(sealed, sealed.size() - 1),
       CryptoError::AuthenticationFailed},
      {"nonce of 11 bytes", key, resized(nonce, 11), aad, sealed, CryptoError::InvalidArgument},
      {"nonce of 13 bytes", key, resized(nonce, 13), aad, sealed, CryptoError::InvalidArgument},
      {"shorter than the tag", key, nonce, aad, resized(sealed, kGcmTagSize - 1),
       CryptoError::InvalidArgument},
      {"key of 31 bytes", resized(key, 31), nonce, aad, sealed, CryptoError::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = aes256gcm_open(c.key, c.nonce, c.aad, c.sealed);
    // The result holds either the plaintext or an error, so an error here means that no decrypted
    // bytes reach the caller.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.expected);
  }
}

TEST(AesGcm, SealRefusesWrongKeyAndNonceSizes) {
  const std::vector<std::uint8_t> key(32, 0x11);
  const std::vector<std::uint8_t> plaintext(5, 0x22);
  // GCM as such allows other nonce lengths; this interface takes 12 bytes and nothing else, with
  // the empty nonce refused as well.
  for (std::size_t nonce_size : {11u, 13u, 0u}) {
    const std::vector<std::uint8_t> nonce(nonce_size, 0x33);
    auto sealed = aes256gcm_seal(key, nonce, {}, plaintext);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), CryptoError::InvalidArgument);
  }
  // Sixteen bytes would be a proper AES-128 key, so this shows that the function does not switch
  // to the smaller cipher by the key's length.
  const std::vector<std::uint8_t> short_key(16, 0x11);
  EXPECT_FALSE(aes256gcm_seal(short_key, std::vector<std::uint8_t>(12), {}, plaintext));
}

TEST(Random, FillsWithFreshBytes) {
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_TRUE(platform::fill_random(a).has_value());
  ASSERT_TRUE(platform::fill_random(b).has_value());
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(a, b);
  // The vectors start out as zeros, so this catches a call that reports success without writing.
  EXPECT_NE(a, std::vector<std::uint8_t>(32));

  auto secret = random_secret(32);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->size(), 32u);
  // Asking for no bytes is a success, so callers need no special case for an empty buffer.
  EXPECT_TRUE(platform::fill_random({}).has_value());
}

}  // namespace
}  // namespace vk::crypto
