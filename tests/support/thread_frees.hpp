#pragma once
// Counts what is freed through operator delete while a count is open: what
// the thread that opened it frees, and what every other thread frees. A test
// asks on which thread something large (a parsed call of millions of values)
// was freed, a property no machine's speed changes, instead of timing it.
// Blocks that C libraries free with free() are not seen.
//
// A test program gets it by compiling thread_frees.cpp into itself: that
// replaces the global operator new and delete of the program (with malloc
// and free), so link it into test programs only. One count at a time.
#include <cstddef>

namespace vk::testing {

class FreeCount {
 public:
  struct Freed {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
  };

  // Opens the count; the calling thread is the one `here` counts.
  FreeCount();
  FreeCount(const FreeCount&) = delete;
  FreeCount& operator=(const FreeCount&) = delete;
  // Closes it. On the thread that opened it.
  ~FreeCount();

  // Freed since the count opened by the thread that opened it.
  [[nodiscard]] Freed here() const noexcept;
  // Freed since the count opened by every other thread.
  [[nodiscard]] Freed elsewhere() const noexcept;
};

}  // namespace vk::testing
