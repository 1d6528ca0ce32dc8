/*
 * Carries an unfinished line between feeds in `pending_`, and skips an overlong one through its
 * newline.
 */
#include "platform/line_splitter.hpp"

namespace vk::platform {

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto piece = bytes.substr(0, newline);
    // With a bound of 4, "abc" then "de\n" gives 3 + 2 > 4, so the whole line goes.
    if (!dropping_ && pending_.size() + piece.size() > max_line_) {
      dropping_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
    }
    if (!dropping_) pending_.append(piece);
    if (newline == std::string_view::npos) return;
    if (!dropping_) lines.push_back(std::move(pending_));
    // A moved-from string has an unspecified value; clearing makes it empty again.
    pending_.clear();
    dropping_ = false;
    bytes.remove_prefix(newline + 1);
  }
}

std::optional<std::string> LineSplitter::finish() {
  std::optional<std::string> last;
  if (!dropping_ && !pending_.empty()) last = std::move(pending_);
  pending_.clear();
  dropping_ = false;
  return last;
}

}  // namespace vk::platform
