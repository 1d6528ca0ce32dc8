#pragma once
// The compact text of a JSON value (compact.hpp), written piece by piece into
// buffers the caller hands in, so that a large value can be sent without its
// text ever being held whole.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "json/value.hpp"

namespace vk::json {

// Reads out the bytes that append_compact_json would write for one value.
//
// The stream keeps pointers into the value: the value must outlive the
// stream and must not change while it is read. Besides a few bytes it holds
// one small record per level of nesting it is inside; nothing grows with the
// length of a string or of a container, and strings are copied into `out`
// run by run, never whole. Deep values are walked without recursion.
//
// A stream is for one thread at a time; several streams may read one value
// at once. It does no I/O and never blocks.
class CompactJsonStream {
 public:
  explicit CompactJsonStream(const Value& value);

  // Fills `out` with the next bytes of the text and gives how many: all of
  // `out` unless the text ends first; 0 once it has ended (or when `out` is
  // empty). Fails with NonFinite (as append_compact_json) on reaching a
  // NaN or infinite double or a non-JSON value: the bytes before it may have
  // been given by earlier reads, those of the failing read are not to be
  // used, and every later read fails the same way until `rewind`. A value
  // whose compact_json_size succeeds never fails.
  [[nodiscard]] Expected<std::size_t, JsonError> read(std::span<char> out);

  // Starts again at the first byte (and forgets a failure).
  void rewind() noexcept;

 private:
  // One array or object being written; the one being written is the last.
  struct Frame {
    bool object = false;
    const Value* element = nullptr;  // arrays: the element being written
    const Value* elements_end = nullptr;
    Value::object_t::const_iterator member;  // objects: the member being written
    Value::object_t::const_iterator members_end;
  };
  class Sink;

  [[nodiscard]] bool start_value(Sink& sink);
  void write_string_part(Sink& sink);
  void finish_element(Sink& sink);
  void start_string(std::string_view text, bool key);
  void put(Sink& sink, std::string_view piece);

  const Value* root_;
  // The value to start next; null when inside a string or between elements.
  const Value* next_ = nullptr;
  std::vector<Frame> frames_;
  // The string being written: its text, the next byte to write, and
  // whether it is a key (closed with ":").
  bool in_string_ = false;
  bool key_ = false;
  std::string_view text_;
  std::size_t text_pos_ = 0;
  // The part of a short piece (number, literal, escape, punctuation) that
  // did not fit into the last `out`.
  static constexpr std::size_t kHeldCapacity = 40;
  char held_[kHeldCapacity] = {};
  std::uint8_t held_pos_ = 0;
  std::uint8_t held_size_ = 0;
  bool failed_ = false;
};

}  // namespace vk::json
