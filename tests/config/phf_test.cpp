// SipHash against libsodium and an independent Node.js routine, and the
// perfect-hash builder on synthetic key sets.
#include "config/phf.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.hpp"

namespace vk::phf {
namespace {

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..07, little-endian
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;  // key bytes 08..0f

// Gives the bytes 0, 1, 2 and so on up to length - 1. The same message is rebuilt from its length
// wherever it is needed, so the Node.js script has to print only the length.
std::vector<std::uint8_t> counting_message(std::size_t length) {
  std::vector<std::uint8_t> message(length);
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i);
  return message;
}

// Writes each word with its lowest byte first, the order in which libsodium stores its result. The
// word 0x0706050403020100 becomes "0001020304050607".
std::string le_hex(std::initializer_list<std::uint64_t> words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint64_t word : words) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return to_lower_hex(bytes);
}

// The same sixteen bytes that kK0 and kK1 hold as two words; the two forms must stay in step or
// each comparison fails.
std::array<unsigned char, 16> counting_key() {
  std::array<unsigned char, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  return key;
}

TEST(SipHash, TwoFourMatchesLibsodiumInBothWidths) {
  // sodium_init() returns 0 the first time and 1 when the library is already initialised, so both
  // count as success and just a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  const auto key = counting_key();
  // SipHash takes its input in words of 8 bytes. Lengths 0 to 63 cover the empty message, up to
  // seven full words, and each possible remainder of 0 to 7 bytes after them.
  for (std::size_t length = 0; length < 64; ++length) {
    const auto message = counting_message(length);
    std::array<unsigned char, 8> narrow{};
    crypto_shorthash_siphash24(narrow.data(), message.data(), message.size(), key.data());
    std::array<unsigned char, 16> wide{};
    crypto_shorthash_siphashx24(wide.data(), message.data(), message.size(), key.data());

    EXPECT_EQ(le_hex({siphash64<2, 4>(kK0, kK1, message)}), to_lower_hex(narrow))
        << "length " << length;
    const Hash128 ours = siphash128<2, 4>(kK0, kK1, message);
    // h1 holds the first eight bytes of the wide result and h2 the last eight.
    EXPECT_EQ(le_hex({ours.h1, ours.h2}), to_lower_hex(wide)) << "length " << length;
  }
}

// The Node.js routine must first reproduce libsodium's 2-4 values; only then
// are its 1-3-128 values, the ones the maps use, taken as the oracle.
TEST(SipHash, OneThreeWideMatchesAnIndependentRoutineThatReproducesTwoFour) {
  ASSERT_GE(sodium_init(), 0);
  const std::string script = std::string(VK_SOURCE_DIR) + "/tests/config/siphash_oracle.js";
  FILE* pipe = ::popen(("node '" + script + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  // pclose() waits for the script and returns its status, so output cut short by a crash is not
  // taken as a result.
  ASSERT_EQ(::pclose(pipe), 0) << "node failed; is Node.js installed (scripts/setup)?";

  const auto key = counting_key();
  std::istringstream lines(output);
  std::string variant;
  std::size_t length = 0;
  std::string hex;
  std::map<std::string, int> seen;
  // Each line of the script holds a variant, a message length and the hash in hex.
  while (lines >> variant >> length >> hex) {
    const auto message = counting_message(length);
    ++seen[variant];
    if (variant == "2-4-64") {
      std::array<unsigned char, 8> expected{};
      crypto_shorthash_siphash24(expected.data(), message.data(), message.size(), key.data());
      EXPECT_EQ(hex, to_lower_hex(expected)) << variant << " length " << length;
    } else if (variant == "2-4-128") {
      std::array<unsigned char, 16> expected{};
      crypto_shorthash_siphashx24(expected.data(), message.data(), message.size(), key.data());
      EXPECT_EQ(hex, to_lower_hex(expected)) << variant << " length " << length;
    } else {
      // An unknown variant stops the test here and is not compared with the wrong function.
      ASSERT_EQ(variant, "1-3-128");
      const Hash128 ours = siphash128<1, 3>(kK0, kK1, message);
      EXPECT_EQ(le_hex({ours.h1, ours.h2}), hex) << variant << " length " << length;
    }
  }
  // The loop above passes on empty output, so the count of lines per variant is what proves that
  // the comparisons took place.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"1-3-128", 64}, {"2-4-128", 64}, {"2-4-64", 64}}));
}

// Path-like keys, as an interface build folder has them.
std::vector<std::string> synthetic_keys(std::size_t count) {
  std::vector<std::string> keys;
  const char* const kFolders[] = {"/assets/", "/studio/_next/static/chunks/", "/tesseract/", "/"};
  for (std::size_t i = 0; i < count; ++i) {
    // 65521 is prime and does not divide the multiplier, so with a 64-bit size_t the numbers do
    // not repeat for i below 65521; from there on the index is appended. Distinct names matter
    // because build_layout refuses duplicates. For i = 1 the remainder is 49009, or bf71 in hex,
    // and the key is "/studio/_next/static/chunks/chunk-bf71.css".
    char name[64];
    std::snprintf(name, sizeof name, "chunk-%04zx.%s", i * 2654435761U % 65521U,
                  i % 3 == 0 ? "js" : (i % 3 == 1 ? "css" : "webp"));
    keys.push_back(std::string(kFolders[i % 4]) + name + (i >= 65521 ? std::to_string(i) : ""));
  }
  keys.push_back("/index.html");
  return keys;
}

// The views point into the strings of keys, so that vector must outlive them and stay unchanged.
std::vector<std::string_view> views(const std::vector<std::string>& keys) {
  return {keys.begin(), keys.end()};
}

// Looks a key up as the table does: one slot, then the bytes.
bool present(const Layout& layout, const std::vector<std::string>& keys, std::string_view key) {
  const auto slot = find_slot(layout.map_key, layout.displacements, layout.key_at_slot.size(), key);
  // find_slot can return a slot for a key that was never in the set, so the stored key has to be
  // compared before the answer counts as a hit.
  return slot && keys[layout.key_at_slot[*slot]] == key;
}

TEST(PerfectHash, EveryKeyGetsItsOwnSlotAndNearMissesFindNothing) {
  for (const std::size_t count : {0U, 3U, 558U, 4999U}) {  // plus "/index.html"
    const std::vector<std::string> keys = synthetic_keys(count);
    SCOPED_TRACE(keys.size());
    const auto layout = build_layout(views(keys));
    ASSERT_TRUE(layout.has_value());
    // One displacement for every five keys, rounded up: 559 keys give (559 + 4) / 5 = 112.
    EXPECT_EQ(layout->displacements.size(), (keys.size() + 4) / 5);
    ASSERT_EQ(layout->key_at_slot.size(), keys.size());
    // As many distinct indices as there are slots means that no key is placed twice and, with the
    // lookup below, that none is left out.
    EXPECT_EQ(
        std::set<std::uint32_t>(layout->key_at_slot.begin(), layout->key_at_slot.end()).size(),
        keys.size());
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
      const std::string& key = keys[layout->key_at_slot[slot]];
      EXPECT_EQ(find_slot(layout->map_key, layout->displacements, keys.size(), key), slot) << key;
    }

    const std::set<std::string> all(keys.begin(), keys.end());
    const std::string& sample = keys.front();
    std::string flipped = sample;
    // Changes the lowest bit of the last character, so "/assets/chunk-0000.js" ends in "jr": same
    // length, one bit apart.
    flipped.back() ^= 0x01;
    std::string upper = sample;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& miss :
         {flipped, sample.substr(0, sample.size() - 1), sample + "/", "/" + sample, upper,
          std::string("index.html"), std::string("/Index.html"), std::string()}) {
      // A variant that happens to be a real key is no miss, so it is skipped.
      if (all.count(miss) != 0) continue;
      EXPECT_FALSE(present(*layout, keys, miss)) << miss;
    }
  }
}

// Whatever build_layout tries on its way to a layout has to be repeatable, down to the map key it
// settles on.
TEST(PerfectHash, TheSameKeysGiveTheSameLayout) {
  const std::vector<std::string> keys = synthetic_keys(558);
  const auto first = build_layout(views(keys));
  const auto second = build_layout(views(keys));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->map_key, second->map_key);
  EXPECT_EQ(first->displacements, second->displacements);
  EXPECT_EQ(first->key_at_slot, second->key_at_slot);
}

// Equal keys hash alike under any map key, so no attempt could separate them; the builder has to
// give up instead of searching on.
TEST(PerfectHash, DuplicateKeysAreRefusedAtOnce) {
  const std::vector<std::string> keys = {"/a.js", "/b.js", "/a.js"};
  EXPECT_FALSE(build_layout(views(keys)).has_value());
}

TEST(PerfectHash, PrecomputedModulusEqualsTheRemainder) {
  // A xorshift generator with a fixed start, so a failure can be repeated. The state must not be
  // zero, because shifts and XORs would keep it at zero.
  std::uint64_t state = 88172645463325252ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
  };
  // The divisors include 1, where the remainder is always 0, the sizes 112 and 559 that the
  // 559-key set produces, and values up to the 32-bit limit.
  for (const std::uint32_t divisor :
       {1U, 2U, 3U, 5U, 112U, 559U, 1000U, 65535U, 65537U, 0x7fffffffU, 0xfffffffeU, 0xffffffffU}) {
    const Modulus modulus(divisor);
    // Around the divisor the remainder jumps from its largest value, divisor - 1, back to 0, where
    // a rounding error in the precomputed factor would show.
    for (const std::uint32_t x : {0U, 1U, divisor - 1, divisor, 0xffffffffU}) {
      EXPECT_EQ(modulus.reduce(x), x % divisor) << x << " mod " << divisor;
    }
    for (int i = 0; i < 20000; ++i) {
      const std::uint32_t x = next();
      ASSERT_EQ(modulus.reduce(x), x % divisor) << x << " mod " << divisor;
    }
  }
}

TEST(PerfectHash, AnEmptyMapFindsNothing) {
  const auto layout = build_layout({});
  ASSERT_TRUE(layout.has_value());
  // With zero slots there is no remainder to take, so the lookup has to answer with nothing before
  // it gets that far.
  EXPECT_FALSE(find_slot(layout->map_key, layout->displacements, 0, "/index.html").has_value());
}

}  // namespace
}  // namespace vk::phf
