/*
 * Writes the compact text of a value into successive caller buffers as a resumable state machine.
 * Each turn of the read loop takes the first pending work in a fixed order: bytes held back from a
 * short piece, the string in progress, the value due to start, then the innermost open container.
 * With none of these left the text has ended. Starting a container pushes a frame and makes its
 * first element the next value; once an element is finished, its frame either advances to the
 * following one or closes. All of this state lives in the stream, so a read can stop at any byte.
 */
#include "json/compact_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "json/compact_style.hpp"
#include "json/number_text.hpp"
#include "json/string_scan.hpp"
#include "json/writer.hpp"

namespace vk::json {

// The caller's buffer and how much of it is used.
class CompactJsonStream::Sink {
 public:
  explicit Sink(std::span<char> out) : out_(out) {}
  [[nodiscard]] std::size_t room() const noexcept { return out_.size() - used_; }
  [[nodiscard]] std::size_t used() const noexcept { return used_; }
  // At most room() bytes.
  void append(const char* bytes, std::size_t size) noexcept {
    if (size == 0) return;
    std::memcpy(out_.data() + used_, bytes, size);
    used_ += size;
  }

 private:
  std::span<char> out_;
  std::size_t used_ = 0;
};

CompactJsonStream::CompactJsonStream(const Value& value) : root_(&value), next_(&value) {}

// `key_` needs no reset, because `start_string` sets it before it is looked at again.
void CompactJsonStream::rewind() noexcept {
  next_ = root_;
  frames_.clear();
  in_string_ = false;
  text_ = {};
  text_pos_ = 0;
  held_pos_ = 0;
  held_size_ = 0;
  failed_ = false;
}

// What fits goes out now; the rest is held for the next read. A piece is
// only put once nothing is held, so the rest always fits.
void CompactJsonStream::put(Sink& sink, std::string_view piece) {
  // Numbers are the longest pieces of variable length, so the held buffer must be able to take a
  // whole one. With 2 bytes of room, "false" puts out "fa" and holds "lse" with `held_size_` 3.
  static_assert(kHeldCapacity >= detail::NumberText::kCapacity);
  const std::size_t now = std::min(piece.size(), sink.room());
  sink.append(piece.data(), now);
  const std::size_t rest = piece.size() - now;
  std::memcpy(held_, piece.data() + now, rest);
  held_pos_ = 0;
  held_size_ = static_cast<std::uint8_t>(rest);
}

// The caller has already put the opening quotation mark; `write_string_part` adds the closing one.
void CompactJsonStream::start_string(std::string_view text, bool key) {
  in_string_ = true;
  key_ = key;
  text_ = text;
  text_pos_ = 0;
}

Expected<std::size_t, JsonError> CompactJsonStream::read(std::span<char> out) {
  if (failed_) return unexpected(detail::not_writable_error());
  Sink sink(out);
  while (sink.room() > 0) {
    // Held bytes precede everything else in the text, and `put` overwrites the held buffer, so
    // they must be drained before any other step runs.
    if (held_pos_ < held_size_) {
      const std::size_t now = std::min<std::size_t>(held_size_ - held_pos_, sink.room());
      sink.append(held_ + held_pos_, now);
      held_pos_ = static_cast<std::uint8_t>(held_pos_ + now);
      continue;
    }
    // This test must come before the one on `next_`: while an object key is being written, `next_`
    // already points at that member's value.
    if (in_string_) {
      write_string_part(sink);
    } else if (next_ != nullptr) {
      if (!start_value(sink)) {
        failed_ = true;
        return unexpected(detail::not_writable_error());
      }
    } else if (!frames_.empty()) {
      // No string is open and no value is waiting, so the last element of the innermost frame is
      // complete.
      finish_element(sink);
    } else {
      break;  // the text has ended
    }
  }
  return sink.used();
}

// Copies the run up to the next byte to escape, looking no further than the
// room left, so a long string is scanned once, a room at a time, while the
// bytes are still in cache for the copy.
void CompactJsonStream::write_string_part(Sink& sink) {
  if (text_pos_ == text_.size()) {
    in_string_ = false;
    put(sink, key_ ? std::string_view("\":") : std::string_view("\""));
    return;
  }
  const std::size_t window = std::min(text_.size(), text_pos_ + sink.room());
  // A result equal to `window` means no escape was found within the room. For ab"cd with 3 bytes
  // of room, the window is 3 and the quotation mark is found at 2: "ab" is copied, the backslash
  // of the escape fills the last byte, the escaped quotation mark is held, and the next read
  // resumes at "c".
  const std::size_t special =
      detail::next_string_special(std::string_view(text_.data(), window), text_pos_);
  sink.append(text_.data() + text_pos_, special - text_pos_);
  text_pos_ = special;
  if (special < window) {
    put(sink, detail::string_escape(text_[special]).view());
    ++text_pos_;
  }
}

bool CompactJsonStream::start_value(Sink& sink) {
  const Value& value = *next_;
  // Cleared before the switch so that a scalar or an empty container leaves nothing to start,
  // which sends `read` on to the enclosing frame. The non-empty container cases set it again.
  next_ = nullptr;
  switch (value.type()) {
    case Value::value_t::null:
      put(sink, "null");
      return true;
    case Value::value_t::boolean:
      put(sink, value.get<bool>() ? "true" : "false");
      return true;
    case Value::value_t::number_unsigned:
      put(sink, detail::unsigned_text(value.get<std::uint64_t>()).view());
      return true;
    case Value::value_t::number_integer:
      put(sink, detail::signed_text(value.get<std::int64_t>()).view());
      return true;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      put(sink, detail::CompactStyle::double_text(d).view());
      return true;
    }
    case Value::value_t::string:
      put(sink, "\"");
      start_string(value.get_ref<const std::string&>(), false);
      return true;
    case Value::value_t::array: {
      const auto& elements = value.get_ref<const Value::array_t&>();
      if (elements.empty()) {
        put(sink, "[]");
        return true;
      }
      put(sink, "[");
      Frame frame;
      frame.element = elements.data();
      frame.elements_end = elements.data() + elements.size();
      frames_.push_back(frame);
      next_ = frame.element;
      return true;
    }
    case Value::value_t::object: {
      const auto& members = detail::CompactStyle::members(value.get_ref<const Value::object_t&>());
      if (members.empty()) {
        put(sink, "{}");
        return true;
      }
      put(sink, "{\"");
      Frame frame;
      frame.object = true;
      frame.member = members.begin();
      frame.members_end = members.end();
      frames_.push_back(frame);
      // Key and value are queued together; the key goes out first, and its closing piece includes
      // the colon.
      start_string(frame.member->first, true);
      next_ = &frame.member->second;
      return true;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

// The innermost element has been written: on to the next, or close.
void CompactJsonStream::finish_element(Sink& sink) {
  Frame& frame = frames_.back();
  if (frame.object) {
    if (++frame.member == frame.members_end) {
      // `frame` refers into the vector and is dead after this pop, hence the immediate return.
      // `next_` stays null, so the following turn handles the parent: in [[1]] the inner bracket
      // closes, then the outer frame finds its end and closes too.
      frames_.pop_back();
      put(sink, "}");
      return;
    }
    put(sink, ",\"");
    start_string(frame.member->first, true);
    next_ = &frame.member->second;
    return;
  }
  if (++frame.element == frame.elements_end) {
    frames_.pop_back();
    put(sink, "]");
    return;
  }
  put(sink, ",");
  next_ = frame.element;
}

}  // namespace vk::json
