/*
 * Checks the compact JSON writer against texts spelled out by hand, and holds the appending form,
 * the size measure and the size limit to the same output. Some tests build their values in code,
 * while others pass text through read_json first and so also depend on which number form the
 * reader picks. Failures are expected as returned errors with a kind, not as exceptions. The last
 * test compares with a small encoder of its own instead of fixed texts.
 */
#include "json/compact.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace vk::json {
namespace {

TEST(CompactJson, NumbersKeepTheirForm) {
  struct Case {
    Value value;
    std::string compact;
  };
  // The rows sit on both sides of each change of notation. Doubles from 1e-5 up to but not
  // including 1e16 are written in plain digits, with ".0" when whole, so 1e15 ends in ".0" while
  // 1e16 becomes "1e+16" and 1e-6 stays "1e-6". Integer 0 and double 0.0 must differ in text, or
  // the type would be lost on reading back.
  const std::vector<Case> cases = {
      {Value(std::uint64_t{0}), "0"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(2.0), "2.0"},
      {Value(100.0), "100.0"},
      {Value(2.5), "2.5"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e+16"},
      {Value(1.2345678901234567e20), "1.2345678901234567e+20"},
      {Value(1e21), "1e+21"},
      {Value(1e-5), "0.00001"},
      {Value(0.000123), "0.000123"},
      {Value(1e-6), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(-2.5e-7), "-2.5e-7"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    const auto text = to_compact_json(c.value);
    ASSERT_TRUE(text.has_value()) << c.compact;
    EXPECT_EQ(*text, c.compact);
  }
}

TEST(CompactJson, StringEscapesAndByteKeyOrder) {
  const std::string text =
      std::string("\"\\/\b\f\n\r\t") + '\x01' + '\x1f' + '\x7f' + "\xE2\x80\xA8\xC3\xA9";
  // Five control bytes have short escapes; 0x01 and 0x1f take the six-character form with
  // lower-case hex. The slash, 0x7f and the UTF-8 bytes of U+2028 and U+00E9 pass through
  // unescaped.
  EXPECT_EQ(to_compact_json(Value(text)).value(),
            std::string("\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xE2\x80\xA8\xC3\xA9\""));

  // Byte order puts U+E000 (EE ..) before U+10000 (F0 ..), unlike the canonical order.
  const Value value = {{"b", 1}, {"B", 2}, {"\xF0\x90\x80\x80", 3}, {"\xEE\x80\x80", 4}};
  EXPECT_EQ(to_compact_json(value).value(),
            "{\"B\":2,\"b\":1,\"\xEE\x80\x80\":4,\"\xF0\x90\x80\x80\":3}");
}

TEST(CompactJson, StoredTextReadsBackToTheSameBytes) {
  // Several numbers change form on the first read: -0 becomes the integer 0, and
  // 18446744073709551616 and -9223372036854775809, each one past its 64-bit integer range, become
  // doubles. 123456789e-20 is normalised to 1.23456789e-12.
  const std::string input = R"( { "z" : [ 1 , -1 , 1.0 , -0.0 , -0 , 1E16 , 1e-6 , 0.5 ,
      18446744073709551615 , 18446744073709551616 , -9223372036854775809 , 123456789e-20 ],
      "a" : { "\u00e9\ud83d\ude00" : "\u0000\u001F\/" , "n" : null , "t" : true , "f" : false } } )";
  const auto first = read_json(input);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string stored = to_compact_json(*first).value();
  EXPECT_EQ(stored,
            "{\"a\":{\"f\":false,\"n\":null,\"t\":true,\"\xC3\xA9\xF0\x9F\x98\x80\":"
            "\"\\u0000\\u001f/\"},\"z\":[1,-1,1.0,-0.0,0,1e+16,1e-6,0.5,18446744073709551615,"
            "1.8446744073709552e+19,-9.223372036854776e+18,1.23456789e-12]}");

  // One pass settles key order, escapes and number forms, so a second read and write must change
  // nothing.
  const auto second = read_json(stored);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(to_compact_json(*second).value(), stored);
}

TEST(CompactJson, NonFiniteCannotBeWrittenAndLeavesTheBufferAlone) {
  std::string out = "prefix";
  // The infinity comes after a key and a valid element, so the error is met only once part of the
  // text could already have been appended.
  const Value value = {{"a", Value::array({1, std::numeric_limits<double>::infinity()})}};
  const auto written = append_compact_json(out, value);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, JsonErrorKind::NonFinite);
  EXPECT_EQ(out, "prefix");
  // The limit of 1000 is far above this value's length, so the error must name the number and not
  // the size.
  EXPECT_EQ(check_json_size(value, 1000).error().kind, JsonErrorKind::NonFinite);
}

TEST(CompactJson, SizeLimitIsInclusive) {
  // {"k":"xxxx"} is 8 bytes plus the string length.
  const Value value = {{"k", std::string(100, 'x')}};
  EXPECT_TRUE(check_json_size(value, 108).has_value());
  const auto over = check_json_size(value, 107);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, JsonErrorKind::TooLarge);
  // Escapes count as written.
  EXPECT_TRUE(check_json_size(Value(std::string(1, '\x01')), 8).has_value());
  // The byte 0x01 is written as six characters, and the two quotes make 8, so a limit of 7 is one
  // too small.
  EXPECT_FALSE(check_json_size(Value(std::string(1, '\x01')), 7).has_value());
}

// The measured size lets a caller reserve storage once and write into it
// without growth, so it must agree with the writer byte for byte.
TEST(CompactJson, MeasuredSizeIsTheWrittenLength) {
  const std::vector<std::string> inputs = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "-1",
      "18446744073709551615",
      "1.0",
      "-0.0",
      "1e-7",
      "1.7976931348623157e308",
      R"("")",
      R"("\"\\\u0001\u001f\u007f\u00e9/\b\f\n\r\t")",
      "[]",
      "{}",
      "[[]]",
      "[1]",
      "[1,[2,{}],\"x\"]",
      R"({"a":{}})",
      R"({"\u0000k":[null,true,{"\"":"\\"}],"b":-5e-324,"c":{"d":[1,2,3]}})"};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const auto value = read_json(input);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(compact_json_size(*value).value(), to_compact_json(*value).value().size());
  }
  // With no text to measure, the measure must fail with the writer's error kind rather than return
  // a length.
  const Value non_finite = {{"a", Value::array({std::nan("")})}};
  EXPECT_EQ(compact_json_size(non_finite).error().kind, JsonErrorKind::NonFinite);
}

// The escape scan reads the text in blocks of 16 and 8 bytes: every special
// byte is found at every position of a block and of the tail after it, the
// bytes around it are copied unchanged, and the measured size agrees.
TEST(CompactJson, EscapesAreFoundAtEveryOffset) {
  // Encodes one byte at a time with no block reads, so it cannot share a mistake about block edges
  // with the code under test.
  const auto reference = [](std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
      // Where char is signed, 0xc3 would be negative and pass the test for bytes below 0x20; the
      // cast prevents that.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20) {
        switch (c) {
          case '\b':
            out += "\\b";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\r':
            out += "\\r";
            break;
          default:
            out += "\\u00";
            // The high half comes first: 0x1f gives '1' and then 'f'.
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  // Bytes just outside the special ranges (0x20, 0x7f, 0xff, the two
  // neighbours of each mark) must never be taken for special ones.
  const std::string filler = "a \x7f!#[]\xc3\xa9\xff";
  for (const char special : {'"', '\\', '\0', '\x01', '\n', '\x1f'}) {
    // 40 is two blocks of 16 plus one of 8, so the lengths cover whole blocks as well as tails of
    // every size.
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text;
        // The filler repeats every 10 bytes, out of step with the blocks, so its bytes land at
        // varying block positions. It holds 0xff, which is never valid UTF-8, so the writer must
        // copy such bytes without refusing them.
        for (std::size_t i = 0; i < length; ++i) text += filler[i % filler.size()];
        text[at] = special;
        const std::string expected = reference(text);
        std::string written;
        append_json_string(written, text);
        // The special byte is printed as a number because most of them are control characters.
        ASSERT_EQ(written, expected) << "byte " << int(special) << " at " << at << " of " << length;
        ASSERT_EQ(compact_json_size(Value(text)).value(), expected.size());
      }
    }
  }
}

}  // namespace
}  // namespace vk::json
