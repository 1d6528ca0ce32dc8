#pragma once
// Fails one chosen allocation of the calling thread, to show that running
// out of memory is reported as such and never as a verdict on the input.
// The global allocation functions are replaced by allocation_failures.cpp,
// so a test program that links it holds only tests that expect that.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

namespace vk::testing {

// Which allocation of this thread fails (counting from 0), and how many it
// has made; a negative index fails none. Only the one allocation fails: a
// tree's own destructor allocates, and must be able to when the error
// unwinds. Per thread, so the test framework's own threads are spared.
extern thread_local long t_failing_allocation;
extern thread_local long t_allocations;
// Every allocation of at least this many bytes by this thread fails (0:
// none), as when memory runs out while a large input is read.
extern thread_local std::size_t t_failing_size;

// Runs `read` with its N-th allocation failing, for N = 0, 1, ... until the
// read makes fewer than N + 1 allocations; every attempt must report the
// allocation failure (std::bad_alloc) or succeed, never refuse the input.
// `read` returns a value that converts to bool: false is a refusal.
// What one attempt with a failing allocation came to.
enum class AllocationOutcome { Read, Refused, OutOfMemory };

template <class Read>
void walk_allocation_failures(const Read& read) {
  using Outcome = AllocationOutcome;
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

}  // namespace vk::testing
