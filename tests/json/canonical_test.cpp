/*
 * Pins down the canonical JSON text, the SHA-256 hex digest of that text and the UTF-16 order of
 * keys, mostly through exact expected strings. The digest is stricter than the writer: it refuses
 * certain keys that the writer accepts, and it checks for them before it meets a bad number.
 * Failures come back as an error kind in the result. The in-place matcher is tested last, against
 * texts that the writer has just produced and small alterations of them.
 */
#include "json/canonical.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace vk::json {
namespace {

struct NumberCase {
  Value value;
  std::string canonical;
};

// The stored type decides the form: the integer 5 gives 5, while the double 2.0 keeps its .0.
// Integral doubles lose that suffix from 1e16 and switch to an exponent at 1e21. Small values stay
// in fixed notation down to 1e-6, and 1e-7 takes an exponent. Both zeros give a bare 0, without
// sign or suffix.
TEST(CanonicalJson, NumbersFollowTheirForm) {
  // 9007199254740993 is 2^53 + 1, which no double can hold, so it would come out changed if
  // integers passed through floating point. The largest unsigned and smallest signed values mark
  // the ends of the integer range.
  const std::vector<NumberCase> cases = {
      {Value(std::uint64_t{0}), "0"},
      {Value(std::uint64_t{1}), "1"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::uint64_t{9007199254740993}), "9007199254740993"},
      {Value(std::int64_t{-1}), "-1"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(5), "5"},  // an int made in code
      {Value(1.0), "1.0"},
      {Value(2.0), "2.0"},
      {Value(100.0), "100.0"},
      {Value(1e15), "1000000000000000.0"},
      {Value(9007199254740992.0), "9007199254740992.0"},
      {Value(1e16), "10000000000000000"},
      {Value(1.2345678901234567e20), "123456789012345670000"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(0.1), "0.1"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(0.000123), "0.000123"},
      {Value(123.456), "123.456"},
      {Value(2.5), "2.5"},
      {Value(1e-5), "0.00001"},
      {Value(1e-6), "0.000001"},
      {Value(1.5e-6), "0.0000015"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(0.0), "0"},
      {Value(-0.0), "0"},
      {Value(-2.5), "-2.5"},
      {Value(-1e16), "-10000000000000000"},
      {Value(-2.5e-7), "-2.5e-7"},
      {Value(-2.0), "-2.0"},
  };
  for (const auto& c : cases) {
    const auto text = to_canonical_json(c.value);
    ASSERT_TRUE(text.has_value()) << c.canonical;
    EXPECT_EQ(*text, c.canonical);
  }
}

TEST(CanonicalJson, NonFiniteFailsEverywhereAndNothingIsHashed) {
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    // The bad number follows a valid one inside three nested arrays, and in the next value it sits
    // two objects deep, so a check of the top level alone would miss both.
    Value deep = Value::array({Value::array({Value::array({1, bad})})});
    const Value in_object = {{"a", {{"b", bad}}}};
    for (const Value& v : {Value(bad), deep, in_object}) {
      const auto text = to_canonical_json(v);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind, JsonErrorKind::NonFinite);
      const auto digest = canonical_sha256_hex(v);
      ASSERT_FALSE(digest.has_value());
      EXPECT_EQ(digest.error().kind, JsonErrorKind::NonFinite);
    }
  }
}

// The digests cover exactly the bytes of the canonical text, here {} and [] among others, with no
// newline or other framing. Any change to the written form therefore changes them.
TEST(CanonicalJson, WritesTheDocumentAndItsDigest) {
  const Value value = {{"b", 1}, {"a", Value::array({true, nullptr, "x"})}};
  EXPECT_EQ(to_canonical_json(value).value(), R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(canonical_sha256_hex(value).value(),
            "54a65415ad370228851a1da4b31b6fd42dc58b19a50d35cae759325f7388ce64");

  EXPECT_EQ(to_canonical_json(Value::object()).value(), "{}");
  EXPECT_EQ(canonical_sha256_hex(Value::object()).value(),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(to_canonical_json(Value::array()).value(), "[]");
  EXPECT_EQ(canonical_sha256_hex(Value::array()).value(),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(to_canonical_json(Value("lone")).value(), R"("lone")");
  EXPECT_EQ(to_canonical_json(Value(nullptr)).value(), "null");
}

TEST(CanonicalJson, KeysSortByUtf16CodeUnits) {
  // The first units are 0x42 for B, 0x61 for a, 0x62 for b and 0xE9 for the accented letter. A key
  // that is a prefix of another comes first, so a precedes aa.
  const Value value = {{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}, {"\xC3\xA9", 5}};
  EXPECT_EQ(to_canonical_json(value).value(), "{\"B\":3,\"a\":2,\"aa\":4,\"b\":1,\"\xC3\xA9\":5}");

  // U+10000 is the surrogate pair D800 DC00, so it sorts before U+E000 although
  // its UTF-8 bytes (F0 ...) are larger than those of U+E000 (EE ...).
  const std::string supplementary = "\xF0\x90\x80\x80";
  const std::string private_use = "\xEE\x80\x80";
  const Value mixed = {{private_use, 1}, {supplementary, 2}};
  EXPECT_EQ(to_canonical_json(mixed).value(),
            "{\"" + supplementary + "\":2,\"" + private_use + "\":1}");
}

TEST(CanonicalJson, CompareUtf16Keys) {
  struct Case {
    std::string a;
    std::string b;
    std::strong_ordering expected;
  };
  // A character beyond U+FFFF compares by its lead surrogate. U+1F600 starts with D83D and so
  // sorts below U+FFFF, and U+D7FF sorts just below the lead D800. Two keys sharing that lead are
  // told apart by the second unit, DC00 against DC01.
  const std::vector<Case> cases = {
      {"", "", std::strong_ordering::equal},
      {"", "a", std::strong_ordering::less},
      {"a", "aa", std::strong_ordering::less},
      {"B", "a", std::strong_ordering::less},
      {"z", "\xC3\xA9", std::strong_ordering::less},
      {"\xF0\x90\x80\x80", "\xEE\x80\x80", std::strong_ordering::less},
      {"\xEF\xBF\xBF", "\xF0\x9F\x98\x80", std::strong_ordering::greater},
      {"\xED\x9F\xBF", "\xF0\x90\x80\x80", std::strong_ordering::less},  // U+D7FF
      {"x\xF0\x90\x80\x80", "x\xF0\x90\x80\x81", std::strong_ordering::less},
      {"same", "same", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_utf16_keys(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // The order is antisymmetric.
    EXPECT_EQ(compare_utf16_keys(c.b, c.a), 0 <=> c.expected) << c.b << " vs " << c.a;
  }
}

TEST(CanonicalJson, StringEscapes) {
  const std::string text = std::string("\t") + '\x01' + "/" + "\xE2\x80\xA8" + "\"\\" + '\x7f' +
                           "\b\f\n\r" + '\x1f' + '\0';
  EXPECT_EQ(to_canonical_json(Value(text)).value(),
            std::string("\"\\t\\u0001/\xE2\x80\xA8\\\"\\\\\x7f\\b\\f\\n\\r\\u001f\\u0000\""));
}

TEST(CanonicalJson, ForbiddenKeysBlockTheDigestOnly) {
  // The forbidden key lies in an object inside an array, so the digest has to search the whole
  // tree, while the writer still writes it out.
  const Value value = {{"list", Value::array({Value{{"constructor", 1}}})}};
  EXPECT_EQ(to_canonical_json(value).value(), R"({"list":[{"constructor":1}]})");
  const auto digest = canonical_sha256_hex(value);
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().kind, JsonErrorKind::ForbiddenKey);

  // The key check comes first, so it wins over a non-finite number.
  const Value both = {{"__proto__", std::nan("")}};
  EXPECT_EQ(canonical_sha256_hex(both).error().kind, JsonErrorKind::ForbiddenKey);
}

TEST(CanonicalJson, IndependentOfReadOrderAndTextLayout) {
  const auto a = read_json(R"({"z":{"y":[1,2.5,-3],"x":"v"},"a":null})");
  // 25e-1 reads to the same double as 2.5, so neither the number's spelling nor the spacing or key
  // order of the source reaches the digest.
  const auto b = read_json(" {\"a\" : null , \"z\" : { \"x\":\"v\", \"y\":[1, 25e-1, -3] } } ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(canonical_sha256_hex(*a).value(), canonical_sha256_hex(*b).value());
  EXPECT_EQ(to_canonical_json(*a).value(), R"({"a":null,"z":{"x":"v","y":[1,2.5,-3]}})");
}

// The in-place check agrees with the writer: the written text matches, and
// every text one change away does not.
TEST(CanonicalJson, TextMatchesExactlyTheWrittenText) {
  const std::vector<std::string> documents{
      R"({"z":{"y":[1,2.0,-3,1e21,0.000001],"x":"v"},"a":null,"\u00e9":true,"\ud83d\ude00":false})",
      R"(["line\nbreak \"quoted\" back\\slash \u0001", "", [], {}, [[]]])",
      R"("just a string")",
      "18446744073709551615",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    const auto value = read_json(document);
    ASSERT_TRUE(value.has_value());
    const std::string text = to_canonical_json(*value).value();
    EXPECT_TRUE(canonical_text_matches(*value, text));
    // Flipping the lowest bit always changes the byte, yet can leave valid JSON, as when a digit 1
    // becomes 0, so the matcher has to compare content and not just syntax. The same loop tries
    // each proper prefix, starting with the empty text.
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_FALSE(canonical_text_matches(*value, changed)) << i;
      EXPECT_FALSE(canonical_text_matches(*value, text.substr(0, i)));
    }
    EXPECT_FALSE(canonical_text_matches(*value, text + " "));
  }
  // NaN has no canonical text, so no text can match it.
  EXPECT_FALSE(canonical_text_matches(Value(std::nan("")), "NaN"));
}

}  // namespace
}  // namespace vk::json
