// Running out of memory while reading is a failure of the process, never a
// verdict on the text: every allocation the readers make is failed in turn,
// and each failure must reach the caller as std::bad_alloc.
//
// This program replaces the global allocation functions, so it is a test
// executable of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "json/compact.hpp"
#include "json/reader.hpp"
#include "spatial/records.hpp"

namespace {

// Which allocation of this thread fails (counting from 0), and how many it
// has made; a negative index fails none. Only the one allocation fails: the
// tree's own destructor allocates, and must be able to when the error
// unwinds. Per thread, so the test framework's own threads are spared.
thread_local long t_failing_allocation = -1;
thread_local long t_allocations = 0;

void* allocate(std::size_t size) {
  if (t_failing_allocation >= 0 && t_allocations++ == t_failing_allocation) {
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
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

namespace vk::json {
namespace {

// What one attempt with a limited allocation budget came to.
enum class Outcome { Read, Refused, OutOfMemory };

// Runs `read` with its N-th allocation failing, for N = 0, 1, ... until the
// read makes fewer than N + 1 allocations; every attempt must report the
// allocation failure or succeed, never refuse the text.
template <class Read>
void walk_allocation_failures(const Read& read) {
  for (long failing = 0;; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    Outcome outcome = Outcome::Read;
    t_allocations = 0;
    t_failing_allocation = failing;
    bool reached = false;
    try {
      auto result = read();
      // What the result frees is not the read's business (a tree's
      // destructor allocates).
      reached = t_allocations > failing;
      t_failing_allocation = -1;
      outcome = result ? Outcome::Read : Outcome::Refused;
    } catch (const std::bad_alloc&) {
      reached = true;
      t_failing_allocation = -1;
      outcome = Outcome::OutOfMemory;
    }
    ASSERT_NE(outcome, Outcome::Refused) << "an allocation failure was taken for bad input";
    if (!reached) {
      EXPECT_EQ(outcome, Outcome::Read);
      return;
    }
    ASSERT_LT(failing, 100000) << "the read never completed";
  }
}

const std::string kText =
    R"({"commands":[{"id":"c-1","kind":"ADD_ROOM","payload":{"name":"Hall","size":[4.5,3]}}],)"
    R"("note":"a text long enough to live on the heap rather than in the string","n":-7})";

TEST(ReadingOutOfMemory, IsNeverASyntaxError) {
  walk_allocation_failures([] { return read_json(kText); });
  walk_allocation_failures([] { return parse_stored_json(kText); });
  walk_allocation_failures([] { return read_json(kText, {.reject_duplicate_keys = true}); });
}

TEST(ReadingOutOfMemory, StoredTextIsNeitherDeclinedNorDamaged) {
  const std::string compact = *to_compact_json(*read_json(kText));
  walk_allocation_failures([&] { return stored_json_compact_text(compact); });
  // A stored payload that cannot be read is INTEGRITY ("damaged"); memory
  // running out must not look like that.
  walk_allocation_failures([&] { return spatial::parse_stored_json(compact); });
}

}  // namespace
}  // namespace vk::json
