// The builder thread: its stack and name, and how the process ends when the
// thread cannot start or ends without a context.
#include "config/context_thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <stdexcept>
#include <string>

#include "config/embedded_assets.hpp"
#include "platform/thread.hpp"

namespace vk::config {
namespace {

// What the build saw of its own thread.
std::size_t g_stack_size = 0;
// Both globals are written on the builder thread and read by the test once the build call has
// returned.
std::string g_thread_name;

// The stack the calling thread was given (on Windows, the reserved range).
std::size_t own_stack_size() {
  // Stays zero if the query below fails, so the test's lower bound then fails instead of passing
  // unnoticed.
  std::size_t size = 0;
#ifdef _WIN32
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  size = high - low;
#else
  pthread_attr_t attributes;
  // Reads the attributes of the running thread; a successful call fills an object that must be
  // destroyed again.
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
#endif
  return size;
}

std::optional<AppContext> observing_build(AssetTable assets) {
  g_stack_size = own_stack_size();
  g_thread_name = platform::current_thread_name();
  return build_app_context(assets);
}

std::optional<AppContext> failing_build(AssetTable) { return std::nullopt; }
std::optional<AppContext> throwing_build(AssetTable) { throw std::runtime_error("broken"); }

// Never runs the function it is given. EAGAIN supplies the "Resource temporarily unavailable" text
// expected in the last test.
Expected<void, std::error_code> refusing_run(std::size_t, std::function<void()>) {
  return unexpected(std::error_code(EAGAIN, std::generic_category()));
}

TEST(ContextThread, BuildsOnAnEightMebibyteThreadWithItsName) {
  // Linux limits a thread name to 16 bytes including the terminating zero, which leaves 15
  // characters.
  EXPECT_LE(kContextThreadName.size(), 15U);
  const AppContext context =
      build_context_on_builder_thread(embedded_asset_table(), {.build = &observing_build});
  // 8 * 1024 * 1024 = 8388608; a lower bound, since the system may grant more.
  EXPECT_GE(g_stack_size, 8388608U);
  EXPECT_EQ(g_thread_name, "vk-gen-context");
  EXPECT_EQ(context.config.windows.at(0).label, "main");
}

TEST(ContextThread, TheDefaultBuildGivesTheContext) {
  const AppContext context = build_context_on_builder_thread(embedded_asset_table());
  EXPECT_EQ(context.config.product_name, "Velkor Orvane");
  EXPECT_TRUE(context.assets.get("/index.html").has_value());
}

using ContextThreadDeathTest = ::testing::Test;

TEST_F(ContextThreadDeathTest, NoContextExitsWith101AndOneLine) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto* build : {&failing_build, &throwing_build}) {
    // `Eq` compares all of stderr, so the exception's own text, "broken", must not appear there.
    EXPECT_EXIT((void)build_context_on_builder_thread(embedded_asset_table(), {.build = build}),
                ::testing::ExitedWithCode(101),
                ::testing::Eq("the generated application context failed during creation\n"));
  }
}

TEST_F(ContextThreadDeathTest, AThreadThatCannotStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike the exact match above, this pattern may match anywhere in stderr, and any non-zero exit
  // or signal counts as death.
  EXPECT_DEATH(
      (void)build_context_on_builder_thread(embedded_asset_table(), {.run_thread = &refusing_run}),
      "unable to create thread with 8MiB stack: Resource temporarily unavailable");
}

}  // namespace
}  // namespace vk::config
