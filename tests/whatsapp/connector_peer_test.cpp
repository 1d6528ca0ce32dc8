// The output reader and the command writer against the fake connector, a
// Node.js program started in an owned process tree as the shell starts the
// real one; and the emission through the application's own host, which
// reaches the window "main" and no other.
#include <gtest/gtest.h>

#include <string>

#include "framework/window_settings.hpp"
#include "reader_fixture.hpp"
#include "runtime_fixture.hpp"
#include "support/owned_process_tree.hpp"
#include "support/test_app.hpp"
#include "whatsapp/app_bridge_host.hpp"
#include "whatsapp/connector_exit.hpp"
#include "whatsapp/connector_writer.hpp"

namespace vk::whatsapp {
namespace {

using testing::kHelloLine;
using testing::ReaderTest;
using testing::refusal;

// The bridge run holds the child's input and process tree while the reader thread takes its
// output. START is sent after the first event, eight more events follow, and closing the input
// then brings the connector to its own exit.
TEST_F(ReaderTest, TheFakeConnectorIsDrivenFromHelloToAGracefulExit) {
  // Installed as the shell installs the real one; the fake checks it all.
  const testing::RuntimeFixture runtime(std::string(VK_SOURCE_DIR) +
                                        "/tests/peers/fake-connector/index.mjs");
  // canonical() throws for a path that does not exist, so the folders are made before the command
  // line is built.
  const std::filesystem::path root = runtime.app_data_folder();
  for (const char* folder : {"whatsapp-auth/session-velkor", "whatsapp-web-cache"}) {
    std::filesystem::create_directories(root / folder);
  }
  const auto canonical = [](const std::filesystem::path& path) {
    return std::filesystem::canonical(path).string();
  };
  const platform::TreeCommand command{
      VK_NODE_EXECUTABLE,
      {canonical(runtime.entry_script()), "--app-data-root", canonical(root),
       "--browser-executable", canonical(runtime.browser_path()), "--runtime-manifest",
       canonical(runtime.manifest_path())}};
  auto spawned = platform::spawn_owned_process_tree(vk::testing::job_keeper(), command);
  ASSERT_TRUE(spawned) << spawned.error().message();
  // Ownership is split here: the input's write end and the tree go to the run, the output to the
  // reader. Nothing may use them through spawned afterwards.
  preset_starting(std::move(spawned->stdin_write), std::move(spawned->tree));
  start_reader_on(std::move(spawned->stdout_read));

  ASSERT_TRUE(wait_for_emitted(1));
  auto started = send_native_command(*bridge_, *host_, kGeneration, "START");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_for_emitted(9));
  const auto run = view();
  EXPECT_EQ(run.connector_state, ConnectorState::Ready);
  EXPECT_EQ(run.process_state, ProcessState::Running);
  const auto emitted = host_->emitted();
  ASSERT_EQ(emitted.size(), 9U);
  // Index 6 is the seventh event, as numbering starts at 1; bridgeGeneration is the run's own
  // number and only happens to be 7 too. The text is compared exactly, so key order counts as
  // well.
  EXPECT_EQ(emitted[6].payload,
            R"({"bridgeGeneration":7,"eventSequence":7,"event":{"id":"ev-7","payload":{)"
            R"("body":"","delivery":"received","direction":"inbound","id":"msg-2",)"
            R"("kind":"image","media":{"durationSeconds":null,"fileName":null,"height":480,)"
            R"("mimeType":"image/jpeg","sizeBytes":2048,"width":640},"replyToId":null,)"
            R"("senderId":"sender-1","sentAt":1700000000002,"threadId":"thread-1"},)"
            R"("type":"MESSAGE_UPSERTED","v":1}})");

  // Its input closed while stopping, the connector exits and its output ends.
  stop_and_close_input(kGeneration);
  // The reader is finished first: a clean end of output leaves the run Stopping, and it is Stopped
  // only after the wait for the exit.
  EXPECT_TRUE(finish().has_value());
  EXPECT_EQ(wait_for_connector_exit(*bridge_, *host_, kGeneration, vk::testing::kHangBound), false);
  EXPECT_EQ(view().process_state, ProcessState::Stopped);
}

// Each pass builds a new app and run, sends one HELLO through a pipe and counts what each window
// received. The window call-1 is present both times, so the second pass shows that another window
// does not stand in for main.
TEST_F(ReaderTest, TheApplicationsHostEmitsToMainAloneAndFailsWithoutIt) {
  for (const bool with_main : {true, false}) {
    SCOPED_TRACE(with_main ? "main and call-1" : "call-1 alone");
    vk::testing::TestAppOptions options;
    options.app_data = dir_ / "app-data";
    // Settings left at their defaults describe the window labelled main.
    if (with_main) options.windows.push_back(framework::WindowSettings{});
    framework::WindowSettings call;
    call.label = "call-1";
    options.windows.push_back(call);
    framework::CommandTable table;
    auto app = vk::testing::make_test_app(table, std::move(options));
    app->start();
    std::vector<std::string> heard;
    app->handle().listen(
        "vk://whatsapp-event",
        [&heard](std::string_view, std::string_view payload) { heard.emplace_back(payload); });

    int fds[2];
    // The test plays the connector: it keeps the write end, and the reader thread owns the read
    // end.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    output_write_.reset(fds[1]);
    // A new state keeps the first pass's numbers and outcome out of the second.
    bridge_ = std::make_shared<WhatsAppBridgeState>();
    preset_starting();
    // The lambda is mutable so that the captured descriptor can be moved on into the reader.
    reader_ = std::thread([this, output = platform::UniqueFd(fds[0]),
                           host = std::make_shared<AppBridgeHost>(app->handle())]() mutable {
      result_ = read_connector_events(bridge_, kGeneration, std::move(output), host);
    });
    write_line(kHelloLine);
    // Without main the HELLO's emission fails and ends the reader by itself, so there is no event
    // to wait for.
    if (with_main) {
      ASSERT_TRUE(wait_for_emitted(1));
      // This must come before the output is closed: an end of output while still running is
      // refused as kOffline.
      mark_stopping();
    }
    close_output();
    const auto result = finish();
    // Queued work is run on this thread before the windows' records and the listener's list are
    // read.
    app->run_pending();

    const auto& backend = vk::testing::headless(*app);
    // The backend records other kinds of entry for a window too, so only events are counted.
    const auto events_to = [&backend](std::string_view label) {
      std::size_t count = 0;
      for (const auto& record : backend.records(label)) {
        if (record.kind == framework::HeadlessBackend::RecordKind::Event) ++count;
      }
      return count;
    };
    EXPECT_EQ(events_to("call-1"), 0U);
    const auto run = view();
    if (with_main) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(events_to("main"), 1U);
      EXPECT_EQ(heard.size(), 1U);
    } else {
      EXPECT_EQ(result, refusal(kUpstream));
      EXPECT_TRUE(heard.empty());
      EXPECT_EQ(run.process_state, ProcessState::Failed);
      EXPECT_EQ(run.last_error_code, BridgeError(kUpstream));
      EXPECT_EQ(run.reader_outcome, ConnectorReaderOutcome::failed(kUpstream));
      // A number is committed only after its emission succeeds, so the failed HELLO leaves this at
      // 0.
      EXPECT_EQ(run.last_emitted_sequence, 0U);
    }
  }
}

}  // namespace
}  // namespace vk::whatsapp
