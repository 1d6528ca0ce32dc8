/*
 * Checks that a SecretValue leaves no text, key or number behind in the memory it frees.
 * plaintext_tree plants three known secrets; residue_of frees one tree per secret under a
 * FreedMemoryProbe and returns the hit counts. The remaining tests cover moving, replacing and
 * wipe_value called directly.
 */
#include "json/secret_value.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "support/freed_memory_probe.hpp"

namespace vk::json {
namespace {

using vk::testing::FreedMemoryProbe;

constexpr double kNumber = 1234.5678901234567;
// At 39 characters this exceeds the inline buffer of the common std::string implementations, so
// its bytes sit in a heap block that the probe can see being freed. Keep kKey as long.
constexpr std::string_view kText = "secret-text-5d0c4a1b9e27f863-in-a-value";
constexpr std::string_view kKey = "secret-key-0e9a7c3f52d1b846-of-a-member";

Value plaintext_tree() {
  Value tree = Value::object();
  tree[std::string(kKey)] = Value::array({std::string(kText), true, -17});
  tree["n"] = kNumber;
  tree["nested"] = {{"deeper", {{"text", std::string(kText)}}}};
  return tree;
}

std::vector<std::uint8_t> number_bytes() {
  std::vector<std::uint8_t> bytes(sizeof kNumber);
  std::memcpy(bytes.data(), &kNumber, sizeof kNumber);
  return bytes;
}

// The hits of each secret when `release` frees a tree made by `make`.
template <class Make>
std::vector<std::size_t> residue_of(Make make) {
  std::vector<std::size_t> hits;
  // Named because the span in the pattern list only views these bytes.
  const auto number = number_bytes();
  for (const std::span<const std::uint8_t> pattern :
       {std::span(reinterpret_cast<const std::uint8_t*>(kText.data()), kText.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()),
        std::span<const std::uint8_t>(number)}) {
    // The order matters: the tree is built before the probe exists, so temporaries freed while
    // building it do not count, and the hits are read only after the release.
    auto held = make();
    FreedMemoryProbe probe(pattern);
    held.reset();
    hits.push_back(probe.hits());
  }
  return hits;
}

TEST(SecretValue, ReleasesItsTreeWithEveryTextKeyAndNumberWiped) {
  // A plain tree leaves its texts and keys behind. (Whether its numbers
  // survive depends on the optimiser: its destructor moves them out.)
  const auto plain = residue_of([] { return std::make_unique<Value>(plaintext_tree()); });
  // Shows that the probe does find residue; without this baseline the zeros below would prove
  // nothing.
  EXPECT_GE(plain.at(0), 1U);
  EXPECT_GE(plain.at(1), 1U);

  const auto wiped = residue_of([] { return std::make_unique<SecretValue>(plaintext_tree()); });
  EXPECT_EQ(wiped, (std::vector<std::size_t>{0, 0, 0}));
}

TEST(SecretValue, ReplacingOrMovingHandsTheTreeOverWhole) {
  SecretValue value(plaintext_tree());
  SecretValue moved = std::move(value);
  EXPECT_TRUE(value->is_null());  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_EQ((*moved)["n"], kNumber);

  // The first assignment drops the tree moved out of value, the third drops the one the second
  // brought in, so zero hits needs assignment to wipe too.
  FreedMemoryProbe probe(kText);
  moved = Value("other");
  EXPECT_EQ(*moved, "other");
  moved = SecretValue(plaintext_tree());
  moved = SecretValue();
  EXPECT_TRUE(moved->is_null());
  EXPECT_EQ(probe.hits(), 0U);
}

TEST(SecretValue, WipeLeavesNullAndHandlesEveryType) {
  Value value = read_json(R"({"a":[null,false,1,-1,1.5,"x",{}],"b":{"c":[]}})").value();
  wipe_value(value);
  EXPECT_TRUE(value.is_null());
  // Built by hand because JSON text has no binary type.
  Value binary = Value::binary({1, 2, 3});
  wipe_value(binary);
  EXPECT_TRUE(binary.is_null());
}

}  // namespace
}  // namespace vk::json
