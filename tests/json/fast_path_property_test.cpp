// Properties of the JSON fast paths on random trees: each shortcut gives the
// bytes of the long way round. A failure names the seed that reproduces it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/secret_text.hpp"
#include "common/sha256.hpp"
#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "support/random_json.hpp"

namespace vk::json {
namespace {

using vk::testing::RandomJson;

constexpr std::uint64_t kTrees = 3000;

std::size_t depth_of(const Value& value) {
  std::size_t deepest = 0;
  if (value.is_array() || value.is_object()) {
    for (const Value& child : value) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
  }
  return 0;
}

// The long way: read the text into a tree, then write the tree.
std::optional<std::string> read_then_write(std::string_view text) {
  auto read = parse_stored_json(text);
  if (!read) return std::nullopt;
  auto written = to_compact_json(*read);
  if (!written) return std::nullopt;
  return *written;
}

TEST(CompactTextProperty, WritingWhileReadingGivesTheBytesOfReadingThenWriting) {
  RandomJson::Options options;
  options.max_chain = 140;  // some trees nest deeper than any reader accepts
  std::size_t refused_deep = 0;
  std::size_t loose_refused = 0;
  for (std::uint64_t seed = 1; seed <= kTrees; ++seed) {
    RandomJson random(seed, options);
    const Value tree = random.tree();
    const std::string compact = to_compact_json(tree).value();
    for (const std::string& text : {compact, random.loose_text(tree)}) {
      const std::optional<std::string> fast = stored_json_compact_text(text);
      const std::optional<std::string> slow = read_then_write(text);
      const std::optional<SecretText> secret = stored_json_compact_secret_text(text);
      ASSERT_EQ(secret.has_value(), fast.has_value()) << "seed " << seed;
      if (fast) {
        ASSERT_TRUE(slow) << "seed " << seed << ": the fast path took what cannot be read";
        ASSERT_EQ(*fast, *slow) << "seed " << seed << "\ntext: " << text;
        ASSERT_EQ(secret->view(), *fast) << "seed " << seed;
      } else if (slow) {
        // Only member order may send a readable text the long way.
        ASSERT_NE(text, compact) << "seed " << seed << ": compact text refused by the fast path";
        ++loose_refused;
      }
    }
    if (depth_of(tree) > kMaxDepth) {
      EXPECT_FALSE(stored_json_compact_text(compact)) << "seed " << seed;
      ++refused_deep;
    } else {
      ASSERT_EQ(read_then_write(compact), compact) << "seed " << seed;
    }
  }
  // The generator reached both sides of each decision.
  EXPECT_GT(refused_deep, 0U);
  EXPECT_GT(loose_refused, 0U);
}

TEST(CompactTextProperty, RepeatedOrUnorderedKeysTakeTheLongWay) {
  for (const char* text : {R"({"a":1,"a":2})", R"({"b":1,"a":2})", R"([{"x":[],"x":null}])"}) {
    EXPECT_FALSE(stored_json_compact_text(text)) << text;
    EXPECT_TRUE(read_then_write(text)) << text;
  }
}

TEST(CompactWriterProperty, MeasuredSizeAndWipedTextMatchTheWrittenText) {
  for (std::uint64_t seed = 1; seed <= kTrees; ++seed) {
    RandomJson random(seed);
    const Value tree = random.tree();
    const std::string written = to_compact_json(tree).value();
    ASSERT_EQ(compact_json_size(tree).value(), written.size()) << "seed " << seed;
    SecretText secret;
    secret.reserve(written.size());
    ASSERT_TRUE(append_compact_json(secret, tree)) << "seed " << seed;
    ASSERT_EQ(secret.view(), written) << "seed " << seed;
  }
}

TEST(CompactWriterProperty, ATextThatReadsBackWritesBackToItsOwnBytes) {
  RandomJson::Options options;
  options.ill_formed_permille = 30;
  options.max_chain = 140;
  std::size_t promised = 0;
  std::size_t not_promised = 0;
  for (std::uint64_t seed = 1; seed <= kTrees; ++seed) {
    RandomJson random(seed, options);
    const Value tree = random.tree();
    const std::string written = to_compact_json(tree).value();
    if (!compact_text_reads_back(tree)) {
      ++not_promised;
      continue;
    }
    ++promised;
    ASSERT_EQ(read_then_write(written), written) << "seed " << seed;
  }
  EXPECT_GT(promised, 0U);
  EXPECT_GT(not_promised, 0U);
}

// The compact text, and the digest of the canonical text fed in pieces.
struct Digested {
  std::string compact;
  std::string canonical_sha256;
};

Expected<Digested, JsonError> digesting(const Value& value) {
  Sha256 digest;
  auto compact = to_compact_json_digesting_canonical(value, digest);
  if (!compact) return unexpected(std::move(compact.error()));
  return Digested{std::move(*compact), digest.finish_hex()};
}

// Both one-walk forms: the two texts, and the compact text with the digest of
// the canonical one.
TEST(TwinWriterProperty, BothTextsInOneWalkAreTheWritersOwn) {
  for (std::uint64_t seed = 1; seed <= kTrees; ++seed) {
    RandomJson random(seed);
    const Value tree = random.tree();
    const auto twins = to_compact_and_canonical_json(tree);
    const auto digested = digesting(tree);
    if (!check_forbidden_keys(tree)) {
      ASSERT_FALSE(twins) << "seed " << seed;
      ASSERT_EQ(twins.error().kind, JsonErrorKind::ForbiddenKey) << "seed " << seed;
      ASSERT_FALSE(digested) << "seed " << seed;
      ASSERT_EQ(digested.error().kind, JsonErrorKind::ForbiddenKey) << "seed " << seed;
      continue;
    }
    ASSERT_TRUE(twins && digested) << "seed " << seed;
    const std::string canonical = to_canonical_json(tree).value();
    ASSERT_EQ(twins->compact, to_compact_json(tree).value()) << "seed " << seed;
    ASSERT_EQ(twins->canonical, canonical) << "seed " << seed;
    ASSERT_EQ(digested->compact, twins->compact) << "seed " << seed;
    ASSERT_EQ(digested->canonical_sha256, sha256_hex(canonical)) << "seed " << seed;
  }
}

TEST(TwinWriterProperty, TheDigestingWalkFeedsALongCanonicalTextInPieces) {
  // A text of many pieces: elements whose members the two texts order
  // differently (each written whole by each writer) between elements walked
  // member by member, where a piece may end deep inside.
  Value large = Value::array();
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    RandomJson random(seed);
    const bool ascii = seed % 2 == 0;
    Value element = Value::object();
    element[ascii ? "tree" : "\xF0\x9F\x98\x80"] = random.tree();
    element[ascii ? "text" : "\xEE\x80\x80"] = std::string(1000 + seed, 'x');
    element["n"] = 0.1 * static_cast<double>(seed);
    if (check_forbidden_keys(element)) large.push_back(std::move(element));
  }
  const auto canonical = to_canonical_json(large).value();
  ASSERT_GT(canonical.size(), 4U * 64U * 1024U);
  const auto twins = digesting(large);
  ASSERT_TRUE(twins);
  EXPECT_EQ(twins->compact, to_compact_json(large).value());
  EXPECT_EQ(twins->canonical_sha256, sha256_hex(canonical));
}

TEST(TwinWriterProperty, AForbiddenKeyOutweighsANonFiniteNumberMetFirst) {
  Value value = Value::object();
  value["a"] = std::nan("");
  value["b"] = Value::object({{"prototype", 1}});
  const auto twins = to_compact_and_canonical_json(value);
  ASSERT_FALSE(twins);
  EXPECT_EQ(twins.error().kind, JsonErrorKind::ForbiddenKey);
  EXPECT_EQ(digesting(value).error().kind, JsonErrorKind::ForbiddenKey);
  value.erase("b");
  EXPECT_EQ(to_compact_and_canonical_json(value).error().kind, JsonErrorKind::NonFinite);
  EXPECT_EQ(digesting(value).error().kind, JsonErrorKind::NonFinite);
  // Keys outside ASCII order differently in the two texts.
  const Value keys = Value::object({{"\xEE\x80\x80", 1}, {"\xF0\x9F\x98\x80", 2}, {"a", 3}});
  const auto ordered = to_compact_and_canonical_json(keys);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->compact, to_compact_json(keys).value());
  EXPECT_EQ(ordered->canonical, to_canonical_json(keys).value());
  EXPECT_NE(ordered->compact, ordered->canonical);
}

}  // namespace
}  // namespace vk::json
