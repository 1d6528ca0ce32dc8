#include "json/compact_stream.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/compact.hpp"
#include "json/reader.hpp"

namespace vk::json {
namespace {

// The whole text, read `chunk` bytes at a time; every read before the end
// must fill its buffer, and the end must stay the end.
Expected<std::string, JsonError> read_all(CompactJsonStream& stream, std::size_t chunk) {
  std::string text;
  std::vector<char> buffer(chunk);
  for (;;) {
    auto read = stream.read(buffer);
    if (!read) return unexpected(std::move(read.error()));
    if (*read == 0) break;
    EXPECT_EQ(text.size() % chunk, 0U) << "a short read before the end, chunk " << chunk;
    text.append(buffer.data(), *read);
  }
  EXPECT_EQ(stream.read(buffer).value(), 0U);
  return text;
}

// Every byte that is escaped, and "/" and non-ASCII, which are not.
std::string every_escape() {
  std::string text = "\"\\/\x7f\xc3\xa9\xf0\x9f\x98\x80";
  for (char c = 0; c < 0x20; ++c) text += c;
  return text;
}

// `size` bytes with an escaped byte at and around each multiple of 64, so
// that the escapes, which lengthen the text, fall across read boundaries at
// every alignment.
std::string escapes_every_64(std::size_t size) {
  const std::string specials = every_escape();
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    const bool edge = i % 64 == 0 || i % 64 == 63 || i % 64 == 1;
    text += edge ? specials[(i / 64) % specials.size()] : static_cast<char>('a' + i % 26);
  }
  return text;
}

// `depth` arrays, each holding the next (and the innermost `inner`), made
// without recursion.
Value nested_arrays(std::size_t depth, Value inner) {
  Value value = std::move(inner);
  for (std::size_t i = 0; i < depth; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// {"k":[{"k":[...{}...]}]} `depth` times over.
Value nested_objects(std::size_t depth) {
  Value value = Value::object();
  for (std::size_t i = 0; i < depth; ++i) {
    Value outer = Value::object();
    Value& inner = outer["k"] = Value::array();
    inner.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(CompactJsonStream, GivesTheCompactTextWhateverTheReadSize) {
  struct Case {
    std::string name;
    Value value;
    std::string text;  // empty: to_compact_json's
    // Too deep for the recursive writer and measure: its text is given, and
    // it is only ever moved (a copy of a value recurses too).
    bool deep = false;
  };
  constexpr std::size_t kDeep = 10'000;
  std::string long_run(1 << 20, 'x');
  long_run += "\n\xc3\xa9";
  std::vector<Case> cases = {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"integer and double stay apart", Value::array({1, 1.0, -1, -0.0}), "[1,1.0,-1,-0.0]"},
      {"number extremes",
       Value::array({std::numeric_limits<std::uint64_t>::max(),
                     std::numeric_limits<std::int64_t>::min(), 1e16, 1e-5, 5e-324,
                     -1.7976931348623157e308, 0.1 + 0.2}),
       "[18446744073709551615,-9223372036854775808,1e+16,0.00001,5e-324,"
       "-1.7976931348623157e+308,0.30000000000000004]"},
      {"empty string", "", "\"\""},
      {"every escape", every_escape(), ""},
      {"escapes at read boundaries", escapes_every_64(200'000), ""},
      {"a long run", long_run, ""},
      {"empty containers", Value::array({Value::array(), Value::object(), {{"a", Value::array()}}}),
       "[[],{},{\"a\":[]}]"},
      {"keys escaped and in byte order",
       {{"b", 1}, {"B", "x"}, {"\n\"", 2.5}, {"\xc3\xa9", nullptr}, {"", Value::array({true})}},
       ""},
      {"unicode", "\xe2\x80\xa8\xf0\x9f\x98\x80 \xc3\xa9",
       "\"\xe2\x80\xa8\xf0\x9f\x98\x80 \xc3\xa9\""},
      {"mixed document",
       *read_json(R"({"z":[1,2.0,{"y":null,"x":"a\u0000b"}],"a":{"c":[[],[[]]],"b":false}})"), ""},
  };
  cases.push_back(Case{"deep arrays", nested_arrays(kDeep, 7),
                       std::string(kDeep, '[') + "7" + std::string(kDeep, ']'), true});
  std::string deep_objects;
  for (std::size_t i = 0; i < kDeep; ++i) deep_objects += "{\"k\":[";
  deep_objects += "{}";
  for (std::size_t i = 0; i < kDeep; ++i) deep_objects += "]}";
  cases.push_back(Case{"deep objects", nested_objects(kDeep), std::move(deep_objects), true});

  for (Case& c : cases) {
    if (c.text.empty()) c.text = to_compact_json(c.value).value();
    if (!c.deep) {
      ASSERT_EQ(compact_json_size(c.value).value(), c.text.size()) << c.name;
    }
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                    std::size_t{64}, std::size_t{65'536}, c.text.size() + 1}) {
      CompactJsonStream stream(c.value);
      const auto text = read_all(stream, chunk);
      ASSERT_TRUE(text.has_value()) << c.name << ", chunk " << chunk;
      ASSERT_EQ(*text, c.text) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(CompactJsonStream, RewindStartsAgainFromAnyPoint) {
  const Value value = *read_json(R"({"a":[12345678,"\n\n\n",{"b":1.5}],"c":"xyz"})");
  const std::string whole = to_compact_json(value).value();
  // Stopping inside a number, an escape, a key's closing and after the end.
  for (const std::size_t stop : {std::size_t{0}, std::size_t{9}, std::size_t{17}, std::size_t{28},
                                 std::size_t{33}, whole.size()}) {
    CompactJsonStream stream(value);
    std::string head(stop, '\0');
    ASSERT_EQ(stream.read(head).value(), stop);
    EXPECT_EQ(head, whole.substr(0, stop));
    stream.rewind();
    EXPECT_EQ(read_all(stream, 3).value(), whole) << "stopped at " << stop;
    stream.rewind();
    EXPECT_EQ(read_all(stream, 64).value(), whole) << "stopped at " << stop;
  }
}

TEST(CompactJsonStream, FailsOnAValueWithoutCompactText) {
  for (Value value : {Value::array({"before", std::nan("")}),
                      Value({{"a", std::numeric_limits<double>::infinity()}}),
                      Value::array({1, Value::binary({1, 2})})}) {
    CompactJsonStream stream(value);
    for (int round = 0; round < 2; ++round) {
      const auto text = read_all(stream, 4);
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind, JsonErrorKind::NonFinite);
      char byte = 0;
      EXPECT_FALSE(stream.read(std::span<char>(&byte, 1)).has_value());  // it stays failed
      stream.rewind();  // and fails again at the same point
    }
  }
}

}  // namespace
}  // namespace vk::json
