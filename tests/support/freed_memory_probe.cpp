/*
 * Sends each block given to the global operator delete through a byte search just before it goes
 * back to malloc's heap. The probe object itself holds no state: its constructor fills the
 * variables here and arms them, its destructor disarms them, and its accessors read the two
 * counters. While disarmed, a delete costs one extra atomic load.
 */
#include "support/freed_memory_probe.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/fatal.hpp"

namespace vk::testing {
namespace {

// Plain storage: the replaced operator delete may run before or after any
// constructor of this file and must never allocate.
std::atomic<bool> armed{false};
std::uint8_t pattern_bytes[FreedMemoryProbe::kMaxPattern];
std::size_t pattern_size = 0;
std::atomic<std::size_t> hit_count{0};
std::atomic<std::size_t> free_count{0};

void inspect(void* block) noexcept {
  if (block == nullptr || !armed.load(std::memory_order_acquire)) return;
  free_count.fetch_add(1, std::memory_order_relaxed);
#ifdef _WIN32
  const std::size_t size = _msize(block);
#else
  // The usable size can exceed the size asked for, so the search also covers slack bytes;
  // leftovers from an earlier use of the memory count as hits too.
  const std::size_t size = malloc_usable_size(block);
#endif
  const auto* begin = static_cast<const std::uint8_t*>(block);
  if (std::search(begin, begin + size, pattern_bytes, pattern_bytes + pattern_size) != begin + size)
    hit_count.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would look like exhaustion here, while operator new must
  // return a non-null pointer.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  // Must come before the free: afterwards the block may not be read.
  inspect(block);
  std::free(block);
}

}  // namespace

FreedMemoryProbe::FreedMemoryProbe(std::span<const std::uint8_t> pattern) {
  check_invariant(!pattern.empty() && pattern.size() <= kMaxPattern,
                  "probe pattern of 1 to 256 bytes");
  check_invariant(!armed.load(), "one freed-memory probe at a time");
  // Written before the release store below, so a thread whose acquire load sees the probe armed
  // also sees the whole pattern.
  std::memcpy(pattern_bytes, pattern.data(), pattern.size());
  pattern_size = pattern.size();
  hit_count = 0;
  free_count = 0;
  armed.store(true, std::memory_order_release);
}

FreedMemoryProbe::FreedMemoryProbe(std::string_view pattern)
    : FreedMemoryProbe(
          std::span(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size())) {}

FreedMemoryProbe::~FreedMemoryProbe() { armed.store(false, std::memory_order_release); }

std::size_t FreedMemoryProbe::hits() const noexcept { return hit_count.load(); }

std::size_t FreedMemoryProbe::frees() const noexcept { return free_count.load(); }

}  // namespace vk::testing

// The replaceable global allocation functions; the array and nothrow forms
// of the library forward to these.
void* operator new(std::size_t size) { return vk::testing::allocate(size); }
void operator delete(void* block) noexcept { vk::testing::release(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { vk::testing::release(block); }
