/*
 * Pins down when two JSON values or texts count as equal. Objects compare without regard to member
 * order, arrays in order, and an integer never equals a double in these cases. The text forms read
 * both sides first, so spelling does not matter, but text that cannot be read equals nothing, not
 * even itself.
 */
#include "json/compare.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace vk::json {
namespace {

TEST(JsonCompare, TextsCompareAsValues) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // "-0" reads as the integer 0 and so equals "0", while "-0.0" is a double and equals only "0.0"
  // here. 18446744073709551616 is one past the unsigned 64-bit range, so it reads as a double.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"1", "1.0", false},
      {"1.0", "1e0", true},
      {"-0", "0", true},
      {"0.0", "-0.0", true},
      {"0", "0.0", false},
      {"-1", "-1.0", false},
      {"18446744073709551616", "1.8446744073709552e19", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":1})", R"({"A":1})", false},
      {R"({"a":[{"b":1}]})", R"({"a":[{"b":1.0}]})", false},
      {R"("\u00e9")", "\"\xC3\xA9\"", true},
      {"null", "false", false},
      {"true", "true", true},
      {"\"1\"", "1", false},
      {"{}", "[]", false},
      {"not json", "not json", false},
      {"[", "[", false},
  };
  // Both orders are tried, since equality must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(json_text_eq(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_text_eq(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonCompare, ValuesMadeInCodeMatchValuesRead) {
  // The int 5 is signed while the reader gives an unsigned 5; signedness must not matter, though
  // integer against double does.
  EXPECT_TRUE(json_values_equal(Value(5), read_json("5").value()));
  EXPECT_TRUE(json_values_equal(Value(-5), read_json("-5").value()));
  EXPECT_FALSE(json_values_equal(Value(5), read_json("5.0").value()));
  const Value made = {{"kind", "migration"}, {"id", "legacy-vastu-migration-v1"}};
  EXPECT_TRUE(json_maps_equal(
      made, read_json(R"({"id":"legacy-vastu-migration-v1","kind":"migration"})").value()));
}

TEST(JsonCompare, OptionalValuesDiffer) {
  const Value one(std::uint64_t{1});
  const Value one_again(1);
  const Value one_double(1.0);
  // A null pointer means no value: two absent sides agree, and one absent side differs from a
  // present one.
  EXPECT_FALSE(json_values_differ(nullptr, nullptr));
  EXPECT_TRUE(json_values_differ(&one, nullptr));
  EXPECT_TRUE(json_values_differ(nullptr, &one));
  EXPECT_FALSE(json_values_differ(&one, &one_again));
  EXPECT_TRUE(json_values_differ(&one, &one_double));
}

TEST(JsonCompare, OptionalTextsTreatAbsentAsExactlyNull) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt a;
    Opt b;
    bool equal;
  };
  // An absent text matches "null" byte for byte, so " null" fails although it would read as null.
  // Two present texts are compared as values, and the unreadable "x" does not equal itself.
  const std::vector<Case> cases = {
      {Opt(), Opt(), true},          {Opt(), Opt("null"), true},
      {Opt("null"), Opt(), true},    {Opt(), Opt(" null"), false},
      {Opt(), Opt("{}"), false},     {Opt("{\"a\":1,\"b\":2}"), Opt("{\"b\":2, \"a\":1}"), true},
      {Opt("1"), Opt("1.0"), false}, {Opt("x"), Opt("x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(optional_json_text_eq(c.a, c.b), c.equal)
        << c.a.value_or("<absent>") << " / " << c.b.value_or("<absent>");
  }
}

}  // namespace
}  // namespace vk::json
