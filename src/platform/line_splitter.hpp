#pragma once
// Cuts a byte stream into lines at "\n" with a bound on each line, so that a
// peer writing without newlines cannot make us hold more than the bound.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::platform {

class LineSplitter {
 public:
  // Lines of up to `max_line` bytes (the "\n" not counted) are kept.
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Appends to `lines` every line that `bytes` completes, in order, without
  // its "\n"; a "\r" before it stays. A line longer than `max_line` is
  // dropped whole, up to and including its "\n". Never holds more than
  // `max_line` bytes between calls.
  void feed(std::string_view bytes, std::vector<std::string>& lines);

  // End of the stream: the last line when it had no "\n", is not empty and
  // is not being dropped. The splitter is empty afterwards.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  std::size_t max_line_;
  std::string pending_;
  bool dropping_ = false;  // inside a line that has outgrown `max_line_`
};

}  // namespace vk::platform
