/*
 * Pins down the text checks applied to strings and JSON keys: accepted lengths, characters and
 * formats. Simple yes-or-no predicates run through expect_table, which compares each row's verdict
 * with the expected one. validate_request_text and check_forbidden_keys return a result with an
 * error, so their tests loop over the cases themselves and also check the error kind.
 */
#include "json/text_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace vk {
namespace {

struct TextCase {
  // A std::string rather than a char pointer, so that a row can carry an embedded NUL and a length
  // of its own.
  std::string text;
  bool accepted;
};

// Since C++17 noexcept is part of the function type, so a predicate without it does not convert to
// this parameter. EXPECT_EQ lets the rest of the table run after a mismatch.
void expect_table(bool (*predicate)(std::string_view) noexcept,
                  const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(predicate(c.text), c.accepted) << "text: \"" << c.text << "\"";
  }
}

// These constants are UTF-8 bytes. U+0085 (kNel) is both white space and a control character,
// which is why it is refused even in the middle of a text, where kNbsp is allowed.
const std::string kNbsp = "\xC2\xA0";
const std::string kNel = "\xC2\x85";
const std::string kIdeographicSpace = "\xE3\x80\x80";
const std::string kLineSeparator = "\xE2\x80\xA8";
const std::string kEAcute = "\xC3\xA9";

TEST(TextRules, SafeText) {
  std::string two_byte_letters;
  for (int i = 0; i < 43; ++i) two_byte_letters += kEAcute;
  // The limit is 128 bytes, not characters: 127 letters plus a two-byte é make 128 characters but
  // 129 bytes, and fail. White space is refused at either end only, control characters anywhere:
  // U+009F is the last of the C1 range, U+00A1 lies beyond it and passes. The byte FF never occurs
  // in UTF-8, and C0 AF is an overlong form. A hex escape swallows every hex digit after it, so a
  // letter from a to f must not follow one directly.
  expect_table(is_safe_text, {
                                 {"", false},
                                 {std::string(128, 'a'), true},
                                 {std::string(129, 'a'), false},
                                 {std::string(127, 'a') + kEAcute, false},  // 129 bytes
                                 {two_byte_letters, true},
                                 {"owner one", true},
                                 {" owner", false},
                                 {"owner ", false},
                                 {"\towner", false},
                                 {kNbsp + "owner", false},
                                 {"owner" + kNbsp, false},
                                 {kIdeographicSpace + "owner", false},
                                 {"owner" + kLineSeparator, false},
                                 {"ow" + kNbsp + "ner", true},
                                 {"ow\x7Fner", false},
                                 {"ow" + kNel + "ner", false},
                                 {"ow\xC2\x9Fner", false},
                                 {"ow\xC2\xA1ner", true},
                                 {std::string("ow\0ner", 6), false},
                                 {"ow\x1Fner", false},
                                 {"ow\xFFner", false},
                                 {"ow\xC0\xAFner", false},
                             });
}

TEST(TextRules, Identifier) {
  // The first character must be an ASCII letter or digit; the marks - . : _ are accepted only
  // after it. The length runs from 1 to 128.
  expect_table(is_identifier, {
                                  {"a", true},
                                  {"7", true},
                                  {"Plan-1.floor:2_b", true},
                                  {"-a", false},
                                  {".a", false},
                                  {":a", false},
                                  {"_a", false},
                                  {"a b", false},
                                  {"a/b", false},
                                  {"a" + kEAcute, false},
                                  {"", false},
                                  {std::string(128, 'a'), true},
                                  {std::string(129, 'a'), false},
                              });
}

TEST(TextRules, UuidV7) {
  const std::string valid = "01890a5d-ac96-774b-bcce-b302099a8057";
  // Returns a copy of the valid id with one character replaced, so each row breaks or varies a
  // single position. Index 8 is the first hyphen, 14 the version digit, 19 the variant digit and
  // 35 the last character.
  auto with = [&](std::size_t at, char c) {
    std::string s = valid;
    s[at] = c;
    return s;
  };
  // The variant digit must have the top bits 10, which leaves 8, 9, a and b; c is binary 1100 and
  // fails. Upper-case hex is refused, as is the form without hyphens.
  expect_table(is_uuid_v7, {
                               {valid, true},
                               {with(19, '8'), true},
                               {with(19, '9'), true},
                               {with(19, 'a'), true},
                               {with(19, 'c'), false},
                               {with(14, '4'), false},
                               {with(0, 'A'), false},
                               {with(35, 'g'), false},
                               {with(8, '_'), false},
                               {"01890a5dac96774bbcceb302099a8057", false},
                               {valid + "0", false},
                               {valid.substr(0, 35), false},
                           });
}

TEST(TextRules, LowerHexDigest) {
  // Exactly 64 digits, the hex form of 32 bytes. The bad character stands last, so a check that
  // stops early would miss it.
  expect_table(is_lower_hex_digest, {
                                        {std::string(64, 'a'), true},
                                        {std::string(32, '0') + std::string(32, 'f'), true},
                                        {std::string(63, 'a'), false},
                                        {std::string(65, 'a'), false},
                                        {std::string(63, 'a') + "A", false},
                                        {std::string(63, 'a') + "g", false},
                                    });
}

TEST(TextRules, Rfc3339Timestamp) {
  // Narrower than RFC 3339 itself: T and Z must be upper case, second 60 is refused, and a
  // fraction has one to nine digits. February 29 follows the Gregorian rule: 2000 and 0000 divide
  // by 400 and are leap years, 1900 divides by 100 only and is not.
  expect_table(
      is_rfc3339_timestamp,
      {
          {"2024-01-31T23:59:59Z", true},           {"2024-02-29T00:00:00Z", true},
          {"2000-02-29T00:00:00Z", true},           {"0000-02-29T00:00:00Z", true},
          {"2023-02-29T00:00:00Z", false},          {"1900-02-29T00:00:00Z", false},
          {"2023-02-28T00:00:00Z", true},           {"2023-04-31T00:00:00Z", false},
          {"2023-00-10T00:00:00Z", false},          {"2023-13-10T00:00:00Z", false},
          {"2023-01-00T00:00:00Z", false},          {"2023-01-01T24:00:00Z", false},
          {"2023-01-01T23:60:00Z", false},          {"2023-01-01T23:59:60Z", false},
          {"2023-01-01t00:00:00Z", false},          {"2023-01-01 00:00:00Z", false},
          {"2023-01-01T00:00:00z", false},          {"2023-01-01T00:00:00", false},
          {"2023-01-01T00:00:00.1-00:00", true},    {"2023-01-01T00:00:00.123456789+23:59", true},
          {"2023-01-01T00:00:00.123456789Z", true}, {"2023-01-01T00:00:00.1234567890Z", false},
          {"2023-01-01T00:00:00.Z", false},         {"2023-01-01T00:00:00+24:00", false},
          {"2023-01-01T00:00:00+00:60", false},     {"2023-01-01T00:00:00+0000", false},
          {"2023-01-01T00:00:00+00:00Z", false},    {"2023-01-01T00:00:00Zx", false},
          {"2023-1-01T00:00:00Z", false},           {"2023-01-01T00:00:0aZ", false},
          {"+023-01-01T00:00:00Z", false},
      });
}

TEST(TextRules, ControlCharactersAndLocaleTags) {
  const std::string kLocale32 = "en-aaaaaaaa-bbbbbbbb-cccccccc-dd";
  // Guards the byte counts of the last two locale rows: 2 + 3 * 9 + 3 = 32, so adding "-dd" gives
  // 35, the longest accepted, and "-ddd" gives 36.
  ASSERT_EQ(kLocale32.size(), 32u);
  // Here true means that a control character was found, not that the text is acceptable. A
  // no-break space is not one.
  expect_table(contains_control_char, {
                                          {"label", false},
                                          {"la bel " + kNbsp, false},
                                          {"la\tbel", true},
                                          {"la\x7F", true},
                                          {"la" + kNel, true},
                                          {"", false},
                                      });
  // The first subtag has two or three letters, the later ones two to eight letters or digits, so
  // "1996" passes while "U" and the nine-letter "abcdefghi" fail.
  expect_table(is_locale_tag, {
                                  {"en", true},
                                  {"EN", true},
                                  {"ast", true},
                                  {"en-US", true},
                                  {"zh-Hant-TW", true},
                                  {"de-CH-1996", true},
                                  {"e", false},
                                  {"engl", false},
                                  {"e1", false},
                                  {"en-", false},
                                  {"-en", false},
                                  {"en--US", false},
                                  {"en-U", false},
                                  {"en-abcdefghi", false},
                                  {"en_US", false},
                                  {kLocale32 + "-dd", true},    // 35 bytes
                                  {kLocale32 + "-ddd", false},  // 36 bytes
                              });
}

TEST(TextRules, RequestText) {
  // Edges and control characters are judged as in the SafeText table, but up to 256 bytes are
  // accepted.
  const std::vector<TextCase> cases = {
      {"artifact-1", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {" a", false},
      {"a" + kIdeographicSpace, false},
      {"a b", true},
      {"a\nb", false},
      {"a" + kNel + "b", false},
  };
  for (const auto& c : cases) {
    const auto result = validate_request_text(c.text);
    EXPECT_EQ(result.has_value(), c.accepted) << c.text;
    if (!result) {
      EXPECT_EQ(result.error().kind, json::JsonErrorKind::InvalidText);
    }
  }
}

TEST(TextRules, TrimAndBlank) {
  // The literal holds a space, a tab, then "ab c": the escape is \t, and the a belongs to the
  // text. Trimming takes Unicode white space off both ends and keeps the inner space.
  EXPECT_EQ(trim_white_space(kNbsp + " \tab c\n" + kIdeographicSpace), "ab c");
  EXPECT_EQ(trim_white_space("x"), "x");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t" + kNbsp + kLineSeparator));
  EXPECT_FALSE(is_blank(" . "));
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

TEST(TextRules, ForbiddenKeys) {
  struct Case {
    std::string json;
    bool passes;
  };
  // A forbidden name counts only as a whole key in its exact case, at any depth through objects
  // and arrays. The same words as string values pass, as do "Prototype" and "__proto__x".
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"a":[{"b":{"prototype":1}}]})", false},
      {R"([[{"__proto__":null}]])", false},
      {R"({"constructor":{}})", false},
      {R"({"a":"__proto__","b":["constructor"]})", true},
      {R"({"Prototype":1,"__proto__x":2,"xconstructor":3})", true},
      {R"("prototype")", true},
  };
  for (const auto& c : cases) {
    const auto value = json::read_json(c.json);
    // Has to stop the test on failure, because *value is dereferenced next.
    ASSERT_TRUE(value.has_value()) << c.json;
    const auto checked = check_forbidden_keys(*value);
    EXPECT_EQ(checked.has_value(), c.passes) << c.json;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, json::JsonErrorKind::ForbiddenKey);
    }
  }
}

}  // namespace
}  // namespace vk
