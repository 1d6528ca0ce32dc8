/*
 * Routes the replaced forms of operator new through allocate, which throws on the armed count or
 * size and otherwise takes memory from malloc, so every delete form here must release with free.
 */
#include "support/allocation_failures.hpp"

#include <cstdlib>
#include <new>

namespace vk::testing {

thread_local long t_failing_allocation = -1;
thread_local long t_allocations = 0;
thread_local std::size_t t_failing_size = 0;

namespace {

void* allocate(std::size_t size) {
  // The count moves only while an index is armed, and its old value is compared: with index 2 the
  // third allocation throws, the count becomes 3 and later ones no longer match.
  if (t_failing_allocation >= 0 && t_allocations++ == t_failing_allocation) {
    throw std::bad_alloc();
  }
  if (t_failing_size != 0 && size >= t_failing_size) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhausted memory, so one byte is requested
  // instead.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace
}  // namespace vk::testing

void* operator new(std::size_t size) { return vk::testing::allocate(size); }
void* operator new[](std::size_t size) { return vk::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vk::testing::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
