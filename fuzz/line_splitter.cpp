// Fuzz entry: cutting a child's output stream into bounded lines.
// The first byte sets the line bound (0 to 63), the second how the rest is
// cut into reads; the rest is the stream.
// Property: whatever the reads, the lines are those of the whole stream cut
// at every line feed, without the lines longer than the bound, plus the last
// unterminated line when it is not empty and within the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/line_splitter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t bound = data[0] % 64;
  std::uint32_t cuts = data[1] | 1U;
  const std::string_view stream = vk::fuzz::as_text(data + 2, size - 2);

  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t newline = stream.find('\n'); newline != std::string_view::npos;
       newline = stream.find('\n', start)) {
    if (newline - start <= bound) expected.emplace_back(stream.substr(start, newline - start));
    start = newline + 1;
  }
  std::optional<std::string> expected_last;
  if (start < stream.size() && stream.size() - start <= bound) {
    expected_last = std::string(stream.substr(start));
  }

  vk::platform::LineSplitter splitter(bound);
  std::vector<std::string> lines;
  std::string_view rest = stream;
  while (!rest.empty()) {
    // Reads of 1 to 8 bytes or of all that is left, in a pattern the second
    // byte chooses.
    cuts = cuts * 1103515245U + 12345U;
    const std::size_t wanted = (cuts >> 28) == 0 ? rest.size() : 1 + (cuts >> 16) % 8;
    const std::size_t read = std::min<std::size_t>(rest.size(), wanted);
    splitter.feed(rest.substr(0, read), lines);
    rest.remove_prefix(read);
  }
  VK_FUZZ_CHECK(lines == expected);
  VK_FUZZ_CHECK(splitter.finish() == expected_last);
  VK_FUZZ_CHECK(!splitter.finish().has_value());
  return 0;
}
