// The routing of a child's output lines, shared by both back ends.
#include "platform/child_events.hpp"

#include <utility>

namespace vk::platform::detail {

void ChildOutputLines::feed(std::string_view bytes) {
  // Clearing drops the strings the previous call moved out, so the vector can be reused for this
  // call's lines.
  completed_.clear();
  lines_.feed(bytes, completed_);
  // Feeding "ab\ncd" queues "ab" now; "cd" stays in the splitter until a later feed or finish()
  // completes it.
  for (auto& line : completed_) queue_line(std::move(line));
}

void ChildOutputLines::finish() {
  // Nothing is queued when the splitter holds no unfinished line.
  if (auto last = lines_.finish()) queue_line(std::move(*last));
}

void ChildOutputLines::report_read_failure(std::string_view cause) {
  std::string message = "could not read the child's ";
  message.append(is_stderr_ ? "standard error: " : "standard output: ").append(cause);
  events_.push(ChildErrorReport{std::move(message)});
}

void ChildOutputLines::queue_line(std::string line) {
  if (is_stderr_) {
    events_.push(StderrLine{std::move(line)});
  } else {
    events_.push(StdoutLine{std::move(line)});
  }
}

}  // namespace vk::platform::detail
