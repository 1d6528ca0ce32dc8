// The quick compact-text check against the strict reader: over a corpus of
// awkward documents and over random trees, whatever the check lets through
// reads, and reads back to exactly its own bytes; and the stored-text reader,
// which takes the check first, gives the verdict and the text of reading then
// writing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/secret_text.hpp"
#include "json/compact.hpp"
#include "json/compact_check.hpp"
#include "json/reader.hpp"
#include "support/random_json.hpp"

namespace vk::json {
namespace {

// The long way: read the text into a tree, then write the tree.
std::optional<std::string> read_then_write(std::string_view text) {
  auto read = parse_stored_json(text);
  if (!read) return std::nullopt;
  auto written = to_compact_json(*read);
  if (!written) return std::nullopt;
  return *written;
}

// What a reader of stored documents answers: the stored-text reader's text,
// or else the tree's.
std::optional<std::string> stored_answer(std::string_view text) {
  if (auto quick = stored_json_compact_text(text)) return quick;
  return read_then_write(text);
}

void expect_agreement(std::string_view text, const std::string& name) {
  const std::optional<std::string> slow = read_then_write(text);
  if (is_own_compact_text(text)) {
    ASSERT_TRUE(slow) << name << ": the check let through a text the reader refuses";
    EXPECT_EQ(*slow, text) << name << ": the check let through a text that is not compact";
  }
  EXPECT_EQ(stored_answer(text), slow) << name;
  const std::optional<SecretText> secret = stored_json_compact_secret_text(text);
  const std::optional<std::string> plain = stored_json_compact_text(text);
  ASSERT_EQ(secret.has_value(), plain.has_value()) << name;
  if (secret) {
    EXPECT_EQ(secret->view(), *plain) << name;
  }
}

std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

struct Case {
  const char* name;
  std::string text;
  bool quick;  // whether the check takes it (false: the strict reader decides)
};

std::vector<Case> corpus() {
  return {
      {"object", R"({"a":1,"b":[true,false,null],"c":"x"})", true},
      {"empty containers", R"({"a":{},"b":[]})", true},
      {"scalar at the top", "42", true},
      {"string at the top", R"("text")", true},
      {"depth at the limit", nested(kMaxDepth, "1"), true},
      {"depth one past the limit", nested(kMaxDepth + 1, "1"), false},
      {"deep object chain", std::string(200, '[') + "{}" + std::string(200, ']'), false},
      {"largest unsigned", "18446744073709551615", true},
      {"one past the largest unsigned", "18446744073709551616", false},
      {"smallest negative", "-9223372036854775808", true},
      {"one below the smallest negative", "-9223372036854775809", false},
      {"big integer", "123456789012345678901234567890", false},
      {"minus zero", "-0", false},
      {"minus zero double", "-0.0", true},
      {"zero double", "0.0", true},
      {"leading zero", "01", false},
      {"one and one point zero", "[1,1.0]", true},
      {"double without its .0", "2e0", false},
      {"exponent form", "1e+16", true},
      {"exponent form unsigned", "1e16", false},
      {"small exponent", "1e-6", true},
      {"fixed small", "0.00001", true},
      {"overflowing double", "1e400", false},
      {"underflowing double", "1e-400", false},
      {"long mantissa", "0.1000000000000000055511151231257827", false},
      {"shortest", "0.1", true},
      {"plus sign", "+1", false},
      {"named escapes", R"(["\"\\\b\f\n\r\t"])", true},
      {"control escape", R"("\u0001\u001f")", true},
      {"upper-case control escape", R"("\u001F")", false},
      {"named control as a hex escape", R"("\u000a")", false},
      {"escaped solidus", R"("\/")", false},
      {"escaped letter", R"("\u0041")", false},
      {"escaped non-ASCII", R"("\u00e9")", false},
      {"surrogate pair escape", R"("\ud83d\ude00")", false},
      {"lone surrogate escape", R"("\ud800")", false},
      {"raw non-ASCII", "\"\xC3\xA9\xF0\x9F\x98\x80\"", true},
      {"raw DEL", "\"\x7F\"", true},
      {"raw control", "\"\x01\"", false},
      {"NUL in a string", std::string("\"a\0b\"", 5), false},
      {"NUL after the value", std::string("{}\0", 3), false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"invalid UTF-8", "\"\xC3\x28\"", false},
      {"overlong UTF-8", "\"\xC0\xAF\"", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"truncated UTF-8", "\"\xE2\x82\"", false},
      {"duplicate key", R"({"a":1,"a":2})", false},
      {"keys out of order", R"({"b":1,"a":2})", false},
      {"keys in byte order", "{\"B\":1,\"a\":2,\"\xC3\xA9\":3}", true},
      {"escaped key", R"({"a\"b":1})", false},
      {"prefix keys", R"({"a":1,"ab":2})", true},
      {"white space", R"({ "a": 1 })", false},
      {"trailing space", "{} ", false},
      {"trailing comma", "[1,]", false},
      {"missing value", R"({"a":})", false},
      {"two values", "1 2", false},
      {"unclosed", R"({"a":[1,2)", false},
      {"unterminated string", R"("abc)", false},
      {"bad literal", "tru", false},
      {"empty text", "", false},
      {"number then letter", "1x", false},
      {"forbidden-looking key", R"({"__proto__":1})", true},
  };
}

TEST(CompactCheck, TrickyDocumentsGetTheStrictReadersVerdictAndText) {
  for (const Case& c : corpus()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_own_compact_text(c.text), c.quick);
    expect_agreement(c.text, c.name);
  }
}

// A caller with a lower limit (the engine's answers) gets the reader's verdict
// under that limit; a limit above the readers' own is lowered to it.
TEST(CompactCheck, ALowerDepthLimitIsTheReadersOne) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{5}, kMaxDepth - 1}) {
    SCOPED_TRACE(limit);
    EXPECT_TRUE(is_own_compact_text(nested(limit, "1"), limit));
    EXPECT_FALSE(is_own_compact_text(nested(limit + 1, "1"), limit));
    ReadOptions options;
    options.max_depth = limit;
    EXPECT_FALSE(read_json(nested(limit + 1, "1"), options).has_value());
  }
  EXPECT_FALSE(is_own_compact_text(nested(kMaxDepth + 1, "1"), kMaxDepth + 10));
  EXPECT_TRUE(is_own_compact_text("1", 0));
  EXPECT_FALSE(is_own_compact_text("[]", 0));
}

TEST(CompactCheck, LargeDocumentsOfBothShapes) {
  // One long string, as an encoded image is stored, and many small integers.
  std::string image = R"({"data":")" + std::string(1 << 20, 'A') + R"(","format":"png"})";
  std::string integers = "[";
  for (int i = 0; i < 200000; ++i) integers += (i != 0 ? "," : "") + std::to_string(i % 10);
  integers += ']';
  for (const std::string* text : {&image, &integers}) {
    EXPECT_TRUE(is_own_compact_text(*text));
    expect_agreement(*text, "large");
  }
  // A fault in the middle of a large document is still found.
  image[image.size() / 2] = '\x01';
  EXPECT_FALSE(is_own_compact_text(image));
  expect_agreement(image, "control character inside the long string");
  integers[integers.size() / 2] = ' ';
  EXPECT_FALSE(is_own_compact_text(integers));
  expect_agreement(integers, "space among the integers");
}

// No key anywhere that compact text writes with an escape.
bool keys_unescaped(const Value& value) {
  if (value.is_array()) {
    for (const Value& element : value) {
      if (!keys_unescaped(element)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      for (const char c : key) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
      }
      if (!keys_unescaped(member)) return false;
    }
  }
  return true;
}

TEST(CompactCheck, RandomTreesAgreeWithTheStrictReader) {
  vk::testing::RandomJson::Options options;
  options.max_chain = 140;
  options.ill_formed_permille = 5;
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    vk::testing::RandomJson random(seed, options);
    const Value tree = random.tree();
    auto compact = to_compact_json(tree);
    if (!compact) continue;
    // The check takes every compact text that reads back to itself, except
    // where a key has an escape.
    if (compact_text_reads_back(tree) && keys_unescaped(tree)) {
      EXPECT_TRUE(is_own_compact_text(*compact)) << "seed " << seed << "\ntext: " << *compact;
    }
    for (const std::string& text : {*compact, random.loose_text(tree)}) {
      expect_agreement(text, "seed " + std::to_string(seed));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vk::json
