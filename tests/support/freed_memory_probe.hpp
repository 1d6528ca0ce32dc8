#pragma once
// Looks into heap blocks as they are freed for a byte pattern: a test arms a
// probe with the bytes of a secret, runs the code under test, and then
// requires that no block released in between still held them. Covers every
// block that C++ code frees through operator delete (containers, strings,
// SecretBytes); blocks that C libraries free with free() are not seen.
//
// A test program gets the probe by compiling freed_memory_probe.cpp into
// itself: that replaces the global operator new and delete of the program
// (with malloc and free), so link it into test programs only. One probe at a
// time; it watches frees on every thread while it is armed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vk::testing {

class FreedMemoryProbe {
 public:
  static constexpr std::size_t kMaxPattern = 256;

  // Arms the probe. The pattern is 1 to kMaxPattern bytes.
  explicit FreedMemoryProbe(std::span<const std::uint8_t> pattern);
  explicit FreedMemoryProbe(std::string_view pattern);
  FreedMemoryProbe(const FreedMemoryProbe&) = delete;
  FreedMemoryProbe& operator=(const FreedMemoryProbe&) = delete;
  // Disarms it.
  ~FreedMemoryProbe();

  // The blocks freed since arming that held the pattern.
  [[nodiscard]] std::size_t hits() const noexcept;
  // The blocks freed since arming, whatever they held (proof that frees are seen).
  [[nodiscard]] std::size_t frees() const noexcept;
};

}  // namespace vk::testing
