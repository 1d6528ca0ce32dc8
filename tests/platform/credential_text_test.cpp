/*
 * Checks the conversion of credential text from UTF-8 to UTF-16 little-endian bytes and back, and
 * that both directions refuse malformed input. Byte sequences are written as hex strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credential_text.hpp"
#include "support/hex_bytes.hpp"

namespace vk::platform {
namespace {

using testing::hex_bytes;

std::string hex_of(const SecretBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes.span()) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

TEST(CredentialText, EncodesAsUtf16LittleEndianWithoutTerminatorAndBack) {
  // U+1F642 less 0x10000 is 0xF642; its upper ten bits give D83D and its lower ten DE42, stored
  // low byte first as 3dd842de.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"vk-1", "76006b002d003100"},
      {"\xC3\x84", "c400"},                      // U+00C4, two UTF-8 bytes
      {"\xE2\x9C\x93", "1327"},                  // U+2713, three
      {"\xEF\xBF\xBF", "ffff"},                  // U+FFFF, the last single unit
      {"\xF0\x9F\x99\x82", "3dd842de"},          // U+1F642, a surrogate pair
      {"\xF4\x8F\xBF\xBF", "ffdbffdf"},          // U+10FFFF
      {std::string("a\0b", 3), "610000006200"},  // NUL is a character like any other
  };
  for (const auto& [utf8, utf16] : cases) {
    SCOPED_TRACE(utf16);
    auto encoded = encode_credential_text(utf8);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(hex_of(*encoded), utf16);
    auto decoded = decode_credential_text(encoded->span());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->view(), utf8);
  }
}

TEST(CredentialText, RefusesMalformedInput) {
  // In order: a stray continuation byte, a cut-off sequence, two overlong forms, a surrogate, a
  // value above U+10FFFF, a five-byte form, and a bad byte after good text.
  for (const std::string utf8 : {"\x80", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                                 "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "ok\xFF"}) {
    EXPECT_FALSE(encode_credential_text(utf8)) << utf8.size();
  }
  // Half a unit, then unpaired surrogates: high at the end, low first, high before "A", and high
  // after "A".
  for (const char* utf16 : {"41", "00d8", "00dc4100", "00d84100", "4100ffdb"}) {
    EXPECT_FALSE(decode_credential_text(hex_bytes(utf16))) << utf16;
  }
}

}  // namespace
}  // namespace vk::platform
