#include "app/lossy_utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk::app {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replaced(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += kReplacement;
  return out;
}

TEST(LossyUtf8, EachMaximalIllFormedSubpartBecomesOneReplacementCharacter) {
  const std::string r = replaced(1);
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBE\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBE\xF4\x8F\xBF\xBF"},  // edges and a noncharacter
      {"\x80", r},
      {"\x80\xBF", replaced(2)},  // continuations, one each
      {"\xC0\x80", replaced(2)},  // overlong NUL: no valid lead
      {"\xC1\xBF", replaced(2)},
      {"\xE0\x80\x80", replaced(3)},  // overlong: E0 needs A0..BF next
      {"\xE0\xA0", r},                // truncated at the end
      {"\xE2\x82", r},
      {"\xE2\x82"
       "A",
       r + "A"},                          // truncated before ASCII
      {"\xED\xA0\x80", replaced(3)},      // a surrogate
      {"\xF0\x80\x80\x80", replaced(4)},  // overlong four-byte form
      {"\xF0\x90\x80", r},
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xF4\x90\x80\x80", replaced(4)},  // above U+10FFFF
      {"\xF5\x80\x80\x80", replaced(4)},
      {"\xF8\x88\x80\x80\x80", replaced(5)},  // the old five-byte form
      {"\xFE\xFF", replaced(2)},
      {"a\xF0\x9F\x98", "a" + r},
      {"\xC2\xC2\xA9", r + "\xC2\xA9"},  // a lead cut short by a lead
      {"\xE1\x80\xE1\x80\x80", r + "\xE1\x80\x80"},
      {"\xF1\x80\x80\xF1\x80\x80\x80", r + "\xF1\x80\x80\x80"},
      {"x\xE0\xA0\xC0y", "x" + replaced(2) + "y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace vk::app
