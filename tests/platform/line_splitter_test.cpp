/*
 * Feeds text to a LineSplitter in chunks and checks the lines that feed appends and the unfinished
 * line that finish returns. Lines come without their newline, and one longer than the bound is
 * dropped whole, with splitting resumed after its newline. The split helper uses a new splitter
 * for each case, so nothing carries over between rows.
 */
#include "platform/line_splitter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vk::platform {
namespace {

struct Result {
  std::vector<std::string> lines;
  // Empty both when the input ended in a newline and when the unfinished line was over the bound.
  std::optional<std::string> last;
};

// Feeds the chunks in order, then ends the stream.
Result split(std::size_t max_line, const std::vector<std::string>& chunks) {
  LineSplitter splitter(max_line);
  Result result;
  for (const auto& chunk : chunks) splitter.feed(chunk, result.lines);
  result.last = splitter.finish();
  return result;
}

TEST(LineSplitter, CutsAtNewlinesWithinTheBound) {
  using Lines = std::vector<std::string>;
  const std::string at_bound(8, 'a');
  const std::string over_bound(9, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
    std::optional<std::string> last;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::nullopt},
      {"one line", {"abc\n"}, {"abc"}, std::nullopt},
      {"empty lines kept", {"\n\n"}, {"", ""}, std::nullopt},
      {"carriage return kept", {"abc\r\n"}, {"abc\r"}, std::nullopt},
      {"split across chunks", {"ab", "c\nde", "f\n"}, {"abc", "def"}, std::nullopt},
      {"last line without newline", {"abc\nxyz"}, {"abc"}, "xyz"},
      {"line of exactly the bound", {at_bound + "\n"}, {at_bound}, std::nullopt},
      {"longer line dropped whole", {over_bound + "\nok\n"}, {"ok"}, std::nullopt},
      {"dropped across chunks", {"bbbbb", "bbbb", "bbb\nok\n"}, {"ok"}, std::nullopt},
      {"dropped last line not given", {"ok\n" + over_bound}, {"ok"}, std::nullopt},
      {"bound reached exactly across chunks", {"aaaa", "aaaa", "\n"}, {at_bound}, std::nullopt},
  };
  for (const auto& c : cases) {
    // With a bound of 8, the newline is not counted: eight characters pass and nine do not. In
    // "bbbbb", "bbbb", "bbb\nok\n" the bound is passed in the second chunk, and the third chunk's
    // "bbb" still belongs to the dropped line.
    const auto got = split(8, c.chunks);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.last, c.last) << c.name;
  }
}

TEST(LineSplitter, HoldsNoMoreThanTheBoundWhileDropping) {
  LineSplitter splitter(64 * 1024);
  std::vector<std::string> lines;
  const std::string megabyte(1024 * 1024, 'x');
  splitter.feed(megabyte, lines);
  splitter.feed(megabyte, lines);
  // The newline only ends the dropped line and yields no empty one, so "ok" is the sole result.
  splitter.feed("\nok\n", lines);
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace vk::platform
