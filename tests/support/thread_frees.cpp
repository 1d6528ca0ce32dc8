/*
 * Replaces the program's global operator new and delete, and while a FreeCount is open adds what
 * is deleted to one of two pairs of counters. The replaced deletes go through `release`, which
 * counts the block and then frees it. A thread-local flag, set on the thread that opens the count,
 * picks the pair.
 */
#include "support/thread_frees.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/fatal.hpp"

namespace vk::testing {
namespace {

// Plain storage: the replaced operator delete may run before or after any
// constructor of this file and must never allocate.
std::atomic<bool> counting{false};
thread_local bool t_counted_here = false;
std::atomic<std::size_t> here_blocks{0};
std::atomic<std::size_t> here_bytes{0};
std::atomic<std::size_t> elsewhere_blocks{0};
std::atomic<std::size_t> elsewhere_bytes{0};

void count(void* block) noexcept {
  if (block == nullptr || !counting.load(std::memory_order_acquire)) return;
#ifdef _WIN32
  const std::size_t size = _msize(block);
#else
  // The usable size may be larger than the size asked for, so byte totals can exceed the sum of
  // the requests.
  const std::size_t size = malloc_usable_size(block);
#endif
  if (t_counted_here) {
    here_blocks.fetch_add(1, std::memory_order_relaxed);
    here_bytes.fetch_add(size, std::memory_order_relaxed);
  } else {
    elsewhere_blocks.fetch_add(1, std::memory_order_relaxed);
    elsewhere_bytes.fetch_add(size, std::memory_order_relaxed);
  }
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which the next line would take for lack of memory.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  // Counting comes first because it asks the allocator for the size of a block that is still live.
  count(block);
  std::free(block);
}

}  // namespace

FreeCount::FreeCount() {
  check_invariant(!counting.load(), "one count of frees at a time");
  here_blocks = 0;
  here_bytes = 0;
  elsewhere_blocks = 0;
  elsewhere_bytes = 0;
  t_counted_here = true;
  // Pairs with the acquire load in `count`: a thread that sees the count open also sees the
  // counters zeroed.
  counting.store(true, std::memory_order_release);
}

FreeCount::~FreeCount() {
  counting.store(false, std::memory_order_release);
  t_counted_here = false;
}

FreeCount::Freed FreeCount::here() const noexcept {
  return {here_blocks.load(), here_bytes.load()};
}

FreeCount::Freed FreeCount::elsewhere() const noexcept {
  return {elsewhere_blocks.load(), elsewhere_bytes.load()};
}

}  // namespace vk::testing

// The replaceable global allocation functions; the array and nothrow forms
// of the library forward to these.
void* operator new(std::size_t size) { return vk::testing::allocate(size); }
void operator delete(void* block) noexcept { vk::testing::release(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { vk::testing::release(block); }
