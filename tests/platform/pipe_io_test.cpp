// The program's ends of a process tree's pipes, read and written through the
// platform layer on both systems.
#include "platform/pipe_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/owned_process_tree.hpp"
#include "support/wait.hpp"

namespace vk::platform {
namespace {

using namespace std::chrono_literals;

// Runs a probe program in an owned process tree and exercises the pipe calls on this side of its
// standard streams. The tests cover a full round trip, a write that meets its deadline and a write
// after the reader has ended. Spawning aborts on failure because there is no tree to hand back,
// and writes take an absolute deadline computed from now.
SpawnedProcessTree spawn_probe(std::vector<std::string> arguments) {
  auto spawned = spawn_owned_process_tree(VK_JOB_KEEPER, {VK_CHILD_PROBE, std::move(arguments)});
  EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().message());
  if (!spawned) std::abort();
  return std::move(*spawned);
}

// Collects chunks of up to 1000 bytes until a read returns 0, the end of the stream. An error is
// recorded as a test failure and ends the loop too, returning what came so far.
std::string read_to_end(const OsHandle& pipe) {
  std::string text;
  std::vector<char> chunk(1000);
  for (;;) {
    const auto got = read_pipe(pipe, chunk);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (!got || *got == 0) return text;
    text.append(chunk.data(), *got);
  }
}

std::chrono::steady_clock::time_point after(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

TEST(PipeIo, WhatIsWrittenComesBackWholeAndTheReadEndsAtTheEnd) {
  auto spawned = spawn_probe({"cat"});
  // More than a pipe holds at once, so the write waits for the reader.
  std::string text;
  for (int i = 0; text.size() < 300 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  std::string echoed;
  // The reader must run before the write starts: with nobody draining the echo, the probe would
  // block on its full output and stop taking input.
  std::thread reader([&] { echoed = read_to_end(spawned.stdout_read); });
  EXPECT_TRUE(write_pipe_until(spawned.stdin_write, text, after(vk::testing::kHangBound)));
  // Closing our end gives the probe its end of input. Joining first would wait for an end of
  // output that never comes.
  spawned.stdin_write.reset();
  vk::testing::join_within(reader, "the reader thread");
  EXPECT_EQ(echoed, text);
  EXPECT_EQ(read_to_end(spawned.stderr_read), "");
}

TEST(PipeIo, AWriteToAReaderThatNeverReadsGivesUpAtItsDeadline) {
  auto spawned = spawn_probe({"quiet-sleep"});
  const std::string text(4 * 1024 * 1024, 'x');
  const auto written = write_pipe_until(spawned.stdin_write, text, after(100ms));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::timed_out);
  ASSERT_TRUE(kill_owned_process_tree(spawned.tree));
}

TEST(PipeIo, AWriteToAReaderThatHasEndedFails) {
  auto spawned = spawn_probe({"lines", "0", "0"});
  EXPECT_EQ(read_to_end(spawned.stdout_read), "tail");
  // The end of the output alone does not show that the process is gone, so this waits for the tree
  // to end, or for a poll error.
  ASSERT_TRUE(vk::testing::wait_until([&] {
    const auto status = try_wait_owned_process_tree(spawned.tree);
    return !status || status->ended;
  }));
  const auto written =
      write_pipe_until(spawned.stdin_write, "late\n", after(vk::testing::kHangBound));
  ASSERT_FALSE(written);
  // Five bytes would fit in an empty pipe, so the failure must come from the missing reader, not
  // from a full pipe running into the deadline.
  EXPECT_NE(written.error(), std::errc::timed_out);
}

}  // namespace
}  // namespace vk::platform
