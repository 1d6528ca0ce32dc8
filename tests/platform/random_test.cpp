#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/random.hpp"

namespace vk::platform {
namespace {

TEST(Random, FillsBuffersOfAnySizeWithFreshBytes) {
  EXPECT_TRUE(fill_random({}));
  std::vector<std::uint8_t> a(1 << 20);
  std::vector<std::uint8_t> b(1 << 20);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  // A megabyte of zeros from a working source is not a thing that happens.
  EXPECT_NE(a, std::vector<std::uint8_t>(a.size()));
}

// A scripted getrandom: each step either fails with an errno, returns 0, or
// hands out up to `bytes` bytes of the running counter.
struct Step {
  int error = 0;
  std::size_t bytes = 0;
};
std::vector<Step> script;
std::size_t next_step = 0;
std::uint8_t counter = 0;

ssize_t scripted_getrandom(void* buffer, std::size_t length, unsigned int) {
  const Step step = next_step < script.size() ? script[next_step++] : Step{.bytes = length};
  if (step.error != 0) {
    errno = step.error;
    return -1;
  }
  const std::size_t given = std::min(step.bytes, length);
  for (std::size_t i = 0; i < given; ++i) static_cast<std::uint8_t*>(buffer)[i] = ++counter;
  return static_cast<ssize_t>(given);
}

TEST(Random, InterruptionsAndShortReadsAreContinuedAndErrorsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int error;  // 0: the buffer is filled
  };
  const std::vector<Case> cases = {
      {"one call", {}, 0},
      {"interrupted first", {{.error = EINTR}, {.error = EINTR}}, 0},
      {"short reads", {{.bytes = 3}, {.error = EINTR}, {.bytes = 1}, {.bytes = 5}}, 0},
      {"fails half-way", {{.bytes = 7}, {.error = EIO}}, EIO},
      {"not supported", {{.error = ENOSYS}}, ENOSYS},
      {"nothing returned", {{.bytes = 4}, {.bytes = 0}}, EIO},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    script = test.steps;
    next_step = 0;
    counter = 0;
    std::vector<std::uint8_t> out(16, 0xEE);
    auto filled = fill_random_with(&scripted_getrandom, out);
    if (test.error == 0) {
      ASSERT_TRUE(filled);
      for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i + 1);
    } else {
      ASSERT_FALSE(filled);
      EXPECT_EQ(filled.error().error, test.error);
      EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0));
    }
  }
}

}  // namespace
}  // namespace vk::platform
