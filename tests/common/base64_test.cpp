/*
 * Checks base64_encode and base64_decode against each other and against fixed texts, in the
 * standard and URL-safe alphabets, padded and unpadded. Fixed pairs pin the exact text, which a
 * round trip alone could not do, since an encoder and decoder with the same mistake would still
 * agree. A table of malformed texts then holds the decoder to one accepted spelling per alphabet
 * and padding, and seeded random bytes take both functions through each combination.
 */
#include "common/base64.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vk {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, KnownAnswers) {
  struct Case {
    std::string plain;
    std::string padded;
    std::string unpadded;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const auto plain = bytes_of(c.plain);
    EXPECT_EQ(base64_encode(plain), c.padded);
    EXPECT_EQ(base64_encode(plain, Base64Alphabet::Standard, Base64Padding::Unpadded), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded).value(), plain);
    EXPECT_EQ(base64_decode(c.unpadded, Base64Alphabet::Standard, Base64Padding::Unpadded).value(),
              plain);
  }
  // These bytes split into the 6-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ, so a mix-up of alphabets shows here; the texts above use neither value.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_encode(high, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::UrlSafe).value(), high);
}

TEST(Base64, RefusesEveryOtherText) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
  };
  const auto std_pad = [](std::string t) {
    return Case{std::move(t), Base64Alphabet::Standard, Base64Padding::Padded};
  };
  const auto std_nopad = [](std::string t) {
    return Case{std::move(t), Base64Alphabet::Standard, Base64Padding::Unpadded};
  };
  // Trailing bits: "Zg" is 25, 32 (011001 100000), whose last four bits are spare and zero. "Zh"
  // ends in 33 (100001), so accepting it would give the byte "f" a second spelling. The NUL case
  // passes its length of 4, as the string would otherwise end at "Zm9" and test missing padding
  // instead.
  const std::vector<Case> cases = {
      std_pad("Zg"),        // padding missing
      std_pad("Zg="),       // padding short
      std_pad("Zg==="),     // padding long
      std_pad("Zm9v===="),  // a whole group of padding
      std_pad("Zm8=Zm8="),  // padding inside
      std_pad("Z==="),      // one data character cannot stand alone
      std_pad("Zh=="),      // non-zero trailing bits
      std_pad("Zm9="),      // non-zero trailing bits
      std_pad("Zm9v\n"),    // white space
      std_pad(" Zm9v"),     // white space
      std_pad("Zm 9v"),     // white space
      std_pad("Zm9v\r\n"),  // line break
      std_pad("-_-_"),      // URL-safe characters in the standard alphabet
      std_pad("Zm9v!A=="),  // foreign character
      std_pad(std::string("Zm9\0", 4)),
      std_nopad("Zg=="),  // padding where none is wanted
      std_nopad("Z"),     // impossible length
      std_nopad("Zh"),    // non-zero trailing bits
      {"+/+/", Base64Alphabet::UrlSafe, Base64Padding::Padded},
      {"Zg", Base64Alphabet::UrlSafe, Base64Padding::Padded},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text, c.alphabet, c.padding);
    EXPECT_FALSE(decoded.has_value()) << "text: " << c.text;
    // An error exists only after a refusal; a text wrongly accepted is already reported above, and
    // the loop goes on.
    if (!decoded) {
      EXPECT_FALSE(decoded.error().message.empty());
    }
  }
}

TEST(Base64, RoundTripsEveryLengthInEveryForm) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated. Lengths 0 to 64
  // cover all three remainders modulo 3, hence zero, two and one padding characters.
  std::mt19937 random(7);
  for (std::size_t length = 0; length <= 64; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (const auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
        const std::string text = base64_encode(bytes, alphabet, padding);
        const auto back = base64_decode(text, alphabet, padding);
        // Stops the test here on failure, because the next line dereferences the result.
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, bytes);
      }
    }
  }
}

}  // namespace
}  // namespace vk
