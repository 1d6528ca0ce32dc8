// Writing to the connector: native command numbering, the bounded write, and
// what a failed write does to the run. Real leaders read (or refuse to read)
// the lines.
#include "whatsapp/connector_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/posix/pipe.hpp"
#include "process_bridge_fixture.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"
#include "whatsapp/connector_exit.hpp"

namespace vk::whatsapp {
namespace {

using namespace std::chrono_literals;
using BridgeTest = testing::ProcessBridgeTest;
using vk::testing::LineReader;
using vk::testing::shell;

class WriteConnectorLine : public BridgeTest {};

// Shows what the other side sees when the bounded write gives up: a cut line followed by the end
// of input, so the leader cannot wait forever for the rest.
TEST_F(WriteConnectorLine, ALeaderThatStopsReadingGetsACutLineAndEndOfInput) {
  // The leader reads nothing until the test lets it, then copies its input.
  const auto go = dir_ / "go";
  auto spawned = platform::spawn_owned_process_tree(
      vk::testing::job_keeper(),
      shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exec cat"));
  ASSERT_TRUE(spawned);
  const std::string line(256 * 1024, 'x');  // four times what the pipe holds
  // The write end is moved in, so write_connector_line owns it and closes it when it fails.
  // Without that close, `cat` would go on waiting and the read below would find no end.
  const auto written = write_connector_line(std::move(spawned->stdin_write), line + "\n", 200ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kOffline);

  vk::testing::write_file(go, "");
  LineReader output(spawned->stdout_read.get());
  const auto received = output.rest();
  ASSERT_TRUE(received.has_value()) << "the leader never saw the end of its input";
  // Shorter than the line and equal to its beginning: what arrived is a clean prefix, with the
  // newline never sent.
  EXPECT_LT(received->size(), line.size());
  EXPECT_EQ(*received, line.substr(0, received->size()));
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. Reaching
// the checks at all shows that the write held it off.
TEST_F(WriteConnectorLine, ALeaderThatExitedGivesOfflineAndTheProgramLivesOn) {
  auto spawned = platform::spawn_owned_process_tree(vk::testing::job_keeper(), shell("exit 0"));
  ASSERT_TRUE(spawned);
  // The reader must be gone before the write, or the short line could still fit into the pipe and
  // count as written.
  const auto ended = vk::testing::wait_for_end(spawned->tree);
  ASSERT_TRUE(ended && ended->ended);
  // With a bound of 30 s, kOffline comes from the closed pipe and not from a timeout.
  const auto written = write_connector_line(std::move(spawned->stdin_write), "{}\n", 30s);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kOffline);
}

class SendNativeCommand : public BridgeTest {};

TEST_F(SendNativeCommand, NumbersEachGenerationFromOneAndWritesExactLines) {
  // Two generations in a row on the same bridge show that numbering starts again: native_3_1,
  // native_3_2, then native_4_1.
  for (std::uint64_t generation : {3U, 4U}) {
    // `cat` copies its input to its output, so the test reads back the exact bytes that were sent.
    auto output = install(generation, shell("exec cat"));
    LineReader lines(output.get());
    const std::string g = std::to_string(generation);
    EXPECT_EQ(send_native_command(*bridge_, *host_, generation, kStartCommand),
              (BridgeCommandResult{true, generation, "native_" + g + "_1"}));
    EXPECT_EQ(send_native_command(*bridge_, *host_, generation, kBeginPairingCommand),
              (BridgeCommandResult{true, generation, "native_" + g + "_2"}));
    EXPECT_EQ(lines.next(), R"({"id":"native_)" + g + R"(_1","payload":{},"type":"START","v":1})");
    EXPECT_EQ(lines.next(),
              R"({"id":"native_)" + g + R"(_2","payload":{},"type":"BEGIN_PAIRING","v":1})");
    const auto after = view();
    EXPECT_TRUE(after.has_stdin);
    EXPECT_EQ(after.command_sequence, 2U);
    EXPECT_EQ(after.process_state, ProcessState::Running);
  }
}

// A session that needs a new link cannot be started, but it can be paired. As the refused START
// uses no number, the pairing that follows is native_3_1.
TEST_F(SendNativeCommand, StartWhileNeedingRelinkIsRefusedWithoutUsingANumber) {
  auto output = install(3, shell("exec cat"));
  LineReader lines(output.get());
  with_run([](BridgeRunState& run) { run.connector_state = ConnectorState::NeedsRelink; });
  EXPECT_EQ(send_native_command(*bridge_, *host_, 3, kStartCommand), testing::refusal(kRelink));
  EXPECT_EQ(view().command_sequence, 0U);
  EXPECT_EQ(send_native_command(*bridge_, *host_, 3, kBeginPairingCommand),
            (BridgeCommandResult{true, 3, "native_3_1"}));
  EXPECT_EQ(lines.next(), R"({"id":"native_3_1","payload":{},"type":"BEGIN_PAIRING","v":1})");
}

// Each row breaks one condition for sending to generation 3. The refusal must leave the view of
// the run as it was and the pipe empty.
TEST_F(SendNativeCommand, RefusalsBeforeTheWriteChangeNothing) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    void (*prepare)(BridgeRunState&);
    std::string_view code;
  };
  // The last row differs in its code: with the counter at its highest number, the command is
  // refused with kProtocol and the counter doesn't go past it.
  const Case cases[] = {
      {"stale generation", 2, [](BridgeRunState&) {}, kOffline},
      {"newer generation", 4, [](BridgeRunState&) {}, kOffline},
      {"still starting", 3,
       [](BridgeRunState& run) {
         run.process_state = ProcessState::Starting;
         run.hello_seen = false;
       },
       kOffline},
      {"stopping", 3, [](BridgeRunState& run) { run.process_state = ProcessState::Stopping; },
       kOffline},
      {"running without handshake", 3, [](BridgeRunState& run) { run.hello_seen = false; },
       kOffline},
      {"numbers used up", 3, [](BridgeRunState& run) { run.command_sequence = kMaxSafeInteger; },
       kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = platform::make_pipe();
    ASSERT_TRUE(input);
    // Without this the read at the end of the row would block on the empty pipe.
    ASSERT_TRUE(platform::set_nonblocking(input->read_end.get()));
    install_running_run(*bridge_, 3, std::nullopt, std::move(input->write_end));
    with_run(c.prepare);
    const auto before = view();
    const auto sent = send_native_command(*bridge_, *host_, c.generation, kStartCommand);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.code);
    EXPECT_EQ(view(), before);
    char byte = 0;
    // -1 means that the pipe is empty and its write end still open; a closed one would give 0, and
    // a written byte 1.
    EXPECT_EQ(::read(input->read_end.get(), &byte, 1), -1) << "something was written";
  }
}

// The run looks ready, so the command takes its number before the missing input is noticed. That
// is why the sequence ends at 1 and the run fails, unlike the refusals above.
TEST_F(SendNativeCommand, NoStoredInputFailsTheRun) {
  install_running_run(*bridge_, 3, std::nullopt, platform::UniqueFd());
  const auto sent = send_native_command(*bridge_, *host_, 3, kStartCommand);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kOffline);
  const auto after = view();
  EXPECT_EQ(after.process_state, ProcessState::Failed);
  EXPECT_EQ(after.last_error_code, std::optional<BridgeError>(kOffline));
  EXPECT_TRUE(after.stdin_closed);
  EXPECT_EQ(after.command_sequence, 1U);
}

TEST_F(SendNativeCommand, AConnectorThatStopsReadingFailsTheRunAndItsTreeEnds) {
  auto timings = testing::generous_timings();
  timings.write = 200ms;
  // Nobody plays the reader here: the exit wait gives up on it at once and
  // abandons the run; the caller's code stays.
  timings.exit_grace = 0ms;
  use_timings(timings);
  auto output = install(3, vk::testing::script_tree("hold", "hold"));
  LineReader pids(output.get());
  const auto tree = vk::testing::read_tree_processes(pids, 3);
  // All three processes must have reported themselves before the tree is ended, or the last check
  // could miss one.
  ASSERT_EQ(tree.size(), 3U);
  // Fill the pipe the leader never reads, so the command cannot get in.
  with_run([](BridgeRunState& run) {
    // Non-blocking, so the loop ends with -1 once the pipe is full and doesn't hang.
    ASSERT_TRUE(platform::set_nonblocking(run.stdin_handle.get()));
    // With 4096-byte pages, whole blocks leave no partly filled page into which a short command
    // could still slip.
    const std::string block(4096, ' ');
    while (::write(run.stdin_handle.get(), block.data(), block.size()) > 0) {
    }
  });

  const auto sent = send_native_command(*bridge_, *host_, 3, kStartCommand);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kOffline);
  const auto after = view();
  EXPECT_EQ(after.process_state, ProcessState::Failed);
  EXPECT_EQ(after.last_error_code, std::optional<BridgeError>(kOffline));
  EXPECT_FALSE(after.has_tree);
  // The input is closed and the tree taken out of the run by the time the call returns; the
  // processes themselves may take a little longer, so they are polled.
  EXPECT_FALSE(after.has_stdin);
  EXPECT_TRUE(after.stdin_closed);
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(tree); }));
}

}  // namespace
}  // namespace vk::whatsapp
