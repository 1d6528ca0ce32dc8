// The WhatsApp commands and the connector's stop at exit end to end: vk-invoke
// runs the program's own start routine with the build's connector program and keeper beside it, the
// resource folder pointed at an installed fake connector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/child.hpp"
#include "runtime_fixture.hpp"
#include "support/processes.hpp"

// POSIX leaves it to the program to declare this variable; the environment check below walks it.
extern char** environ;

namespace vk::whatsapp {
namespace {

using nlohmann::json;
using vk::testing::ProcessId;

// The fixture copies this script in as the connector's index.mjs. It leaves its logs in the
// app-data folder, where the tests read them.
const std::filesystem::path kFakeConnector =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/peers/fake-connector/index.mjs";

// Runs one vk-invoke per test, or per case, on an installed runtime. Calls go in as JSON lines on
// its stdin; answers and events come back mixed on its stdout, so a wait for one has to keep the
// others it passes. What the connector did is read from its log files.
class StartInvokeTest : public ::testing::Test {
 protected:
  StartInvokeTest() : runtime_(kFakeConnector) {}

  std::unique_ptr<vk::testing::Child> start_invoke() {
    // The extra variable marks the environment given to vk-invoke, so that a test can find it
    // again in the connector's own.
    auto child = std::make_unique<vk::testing::Child>(
        std::string(VK_BIN_DIR) + "/vk-invoke",
        std::vector<std::string>{"--memory-credentials", "--app-data",
                                 runtime_.app_data_folder().string(), "--resource-dir",
                                 runtime_.resource_root().string(),
                                 // Node.js may start slowly on a loaded machine.
                                 "--whatsapp-hello-ms", "120000"},
        std::map<std::string, std::string>{{"VK_START_TEST_MARK", "present"}});
    // EXPECT and not ASSERT, which can only be used in functions returning void.
    EXPECT_TRUE(child->started());
    return child;
  }

  // Sends one call from "main" and reads output lines, keeping the events,
  // until its answer arrives (bounded).
  std::optional<json> call(vk::testing::Child& child, int id, std::string_view command) {
    EXPECT_TRUE(child.write(json{{"id", id}, {"cmd", command}, {"window", "main"}}.dump() + "\n"));
    // Passes over events, which carry no such id, and answers to other calls. `contains` must come
    // first, because indexing a const object with a missing key is undefined.
    return read_until([id](const json& line) { return line.contains("id") && line["id"] == id; },
                      child);
  }

  // The same with arguments, from `window`.
  std::optional<json> call_with(vk::testing::Child& child, int id, std::string_view command,
                                const json& args, std::string_view window = "main") {
    EXPECT_TRUE(child.write(
        json{{"id", id}, {"cmd", command}, {"window", window}, {"args", args}}.dump() + "\n"));
    return read_until([id](const json& line) { return line.contains("id") && line["id"] == id; },
                      child);
  }

  // The leader and grandchildren the fake reported.
  std::vector<ProcessId> reported_processes() const {
    // The leader comes first, then the grandchildren. A process that can no longer be identified
    // is left out, so a caller has to check that the list is not empty.
    std::vector<ProcessId> processes;
    const json pids = read_log("pids.json");
    std::vector<pid_t> all{pids["leader"].get<pid_t>()};
    for (const auto& pid : pids["grandchildren"]) all.push_back(pid.get<pid_t>());
    for (const pid_t pid : all) {
      if (auto id = vk::testing::identify(pid)) processes.push_back(*id);
    }
    return processes;
  }
  [[nodiscard]] std::string stdin_log() const {
    const auto path = log_folder() / "stdin.log";
    // A connector that was not started leaves no log; that reads as no lines.
    return std::filesystem::exists(path) ? vk::testing::read_file(path) : std::string();
  }
  [[nodiscard]] std::size_t shutdown_lines() const {
    const std::string log = stdin_log();
    std::size_t count = 0;
    // Each search starts one character past the previous match, so a log with two SHUTDOWN lines
    // gives 2. The pattern has no space after the colon because the bridge writes compact text.
    for (std::size_t at = 0; (at = log.find(R"("type":"SHUTDOWN")", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  }

  // Reads lines until one satisfies `done`, which is given back; every
  // WhatsApp event on the way is kept.
  std::optional<json> read_until(const std::function<bool(const json&)>& done,
                                 vk::testing::Child& child) {
    for (;;) {
      // When no further line comes, the wait ends with nullopt, which callers turn into a failure.
      const auto text = child.out().next();
      if (!text) return std::nullopt;
      // The last argument turns off exceptions: a line that is not JSON comes back as discarded
      // and is skipped.
      json line = json::parse(*text, nullptr, false);
      if (line.is_discarded()) continue;
      // Kept before `done` is asked, so an event that ends the wait is in `events_` as well.
      if (line.value("event", "") == "vk://whatsapp-event") events_.push_back(line);
      if (done(line)) return line;
    }
  }

  // Reads on until `done` holds for the WhatsApp events kept so far, asking
  // it first: a command's answer is written by the thread that ran it, while
  // events go through the main loop, so the events a command caused may have
  // come before its answer.
  bool read_events_until(const std::function<bool(const std::vector<json>&)>& done,
                         vk::testing::Child& child) {
    while (!done(events_)) {
      // read_until has already added the event to `events_`, so the next round of the loop judges
      // the list with it.
      const auto event = read_until(
          [](const json& line) { return line.value("event", "") == "vk://whatsapp-event"; }, child);
      if (!event) return false;
    }
    return true;
  }

  // The first WhatsApp event whose page copy has `type`, among those kept
  // or read on.
  std::optional<json> whatsapp_event(std::string_view type, vk::testing::Child& child) {
    // Searches again at each use instead of keeping an iterator, since reading further events may
    // move the vector's elements.
    const auto first = [this, type] {
      return std::find_if(events_.begin(), events_.end(), [type](const json& line) {
        return line["payload"]["event"]["type"] == type;
      });
    };
    if (!read_events_until([&](const std::vector<json>&) { return first() != events_.end(); },
                           child)) {
      return std::nullopt;
    }
    return *first();
  }

  // Lies in the app-data folder, which is not there at first, so a test can take its absence as a
  // sign that no connector ran.
  [[nodiscard]] std::filesystem::path log_folder() const {
    return runtime_.app_data_folder() / "fake-connector";
  }
  void write_scenario(const json& scenario) const {
    // The app-data folder is normally created on first use; a scenario is written before that.
    std::filesystem::create_directories(log_folder());
    vk::testing::write_file(log_folder() / "scenario.json", scenario.dump());
  }
  [[nodiscard]] json read_log(std::string_view name) const {
    return json::parse(vk::testing::read_file(log_folder() / name), nullptr, false);
  }

  testing::RuntimeFixture runtime_;
  // Grows over the whole test. A test that waits for new events of a type it has already seen must
  // clear it first.
  std::vector<json> events_;
};

TEST_F(StartInvokeTest, AStoredSessionStartsSyncsAndReportsRunning) {
  // This folder is what makes whatsapp_start possible: without it the command is refused, as the
  // next test shows.
  std::filesystem::create_directories(runtime_.app_data_folder() / "whatsapp-auth/session-velkor");
  // A descriptor open in the test without close-on-exec reaches vk-invoke,
  // but never the connector.
  const std::filesystem::path leak = runtime_.temp_folder() / "leaked-descriptor";
  vk::testing::write_file(leak, "x");
  const int leaked = ::open(leak.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto child = start_invoke();
  ::close(leaked);

  const auto started = call(*child, 1, "whatsapp_start");
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["ok"],
            json::parse(R"({"accepted":true,"bridgeGeneration":1,"requestId":"native_1_1"})"));

  // The events for "main", in order, from HELLO to ready.
  ASSERT_TRUE(read_events_until(
      [](const std::vector<json>& events) {
        return std::any_of(events.begin(), events.end(), [](const json& line) {
          return line["payload"]["event"]["type"] == "STATE_CHANGED" &&
                 line["payload"]["event"]["payload"]["state"] == "ready";
        });
      },
      *child));
  const std::vector<std::string> types = {
      "HELLO",           "STATE_CHANGED",    "STATE_CHANGED",    "SYNC_PROGRESS",
      "THREAD_UPSERTED", "MESSAGE_UPSERTED", "MESSAGE_UPSERTED", "SYNC_PROGRESS",
      "STATE_CHANGED"};
  // Must stop the test on a mismatch, because the loop below indexes `types` by the position of
  // the event.
  ASSERT_EQ(events_.size(), types.size());
  for (std::size_t i = 0; i < events_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events_[i]["window"], "main");
    EXPECT_EQ(events_[i]["payload"]["bridgeGeneration"], 1);
    // Sequence numbers begin at 1 and have no gaps, so the ninth event carries 9, which the status
    // below gives as the last one.
    EXPECT_EQ(events_[i]["payload"]["eventSequence"], i + 1);
    EXPECT_EQ(events_[i]["payload"]["event"]["type"], types[i]);
  }

  // Compares the whole log: START is the only line written, with its keys in alphabetical order.
  EXPECT_EQ(vk::testing::read_file(log_folder() / "stdin.log"),
            R"({"id":"native_1_1","payload":{},"type":"START","v":1})"
            "\n");
  // The connector is given resolved paths, so the expected ones are made canonical too.
  const std::string app_data = std::filesystem::canonical(runtime_.app_data_folder()).string();
  EXPECT_EQ(read_log("argv.json"),
            json::array({std::filesystem::canonical(runtime_.entry_script()).string(),
                         "--app-data-root", app_data, "--browser-executable",
                         std::filesystem::canonical(runtime_.browser_path()).string(),
                         "--runtime-manifest",
                         std::filesystem::canonical(runtime_.manifest_path()).string()}));
  for (const json& fd : read_log("fds.json")) {
    EXPECT_NE(fd["target"], leak.string()) << "descriptor " << fd["fd"];
  }
  // The connector must see the environment vk-invoke was given, with nothing added or dropped:
  // this test's own variables and the mark.
  json environment = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Cuts at the first equals sign only, as a value may hold more: "A=b=c" becomes A with "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment["VK_START_TEST_MARK"] = "present";
  EXPECT_EQ(read_log("env.json"), environment);

  const auto status = call(*child, 2, "whatsapp_status");
  ASSERT_TRUE(status);
  const json& ok = (*status)["ok"];
  EXPECT_EQ(ok["processState"], "running");
  EXPECT_EQ(ok["connectorState"], "ready");
  EXPECT_EQ(ok["handshakeComplete"], true);
  EXPECT_EQ(ok["hasLocalSession"], true);
  EXPECT_EQ(ok["lastEventSequence"], types.size());

  child->close_stdin();
  EXPECT_EQ(child->exit_status(), 0);
}

TEST_F(StartInvokeTest, WithoutASessionStartRefusesAndPairingOffersAQr) {
  auto child = start_invoke();
  const auto refused = call(*child, 1, "whatsapp_start");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "VK-WA-LOCAL-RELINK");
  // The refusal comes before the connector is started, since even its argument log is missing.
  EXPECT_FALSE(std::filesystem::exists(log_folder() / "argv.json"));

  const auto pairing = call(*child, 2, "whatsapp_begin_pairing");
  ASSERT_TRUE(pairing);
  // Generation and request number are still the first ones, so the refused start used up neither.
  EXPECT_EQ((*pairing)["ok"],
            json::parse(R"({"accepted":true,"bridgeGeneration":1,"requestId":"native_1_1"})"));
  const auto qr = whatsapp_event("QR_CHANGED", *child);
  ASSERT_TRUE(qr);
  EXPECT_EQ((*qr)["window"], "main");

  const auto status = call(*child, 3, "whatsapp_status");
  ASSERT_TRUE(status);
  const json& ok = (*status)["ok"];
  EXPECT_EQ(ok["connectorState"], "pairing");
  EXPECT_EQ(ok["hasLocalSession"], false);
  ASSERT_TRUE(ok["currentQr"].is_object());
  EXPECT_EQ(ok["currentQr"]["qr"], "fake-qr-1");
  // The status must show the very QR the page received, matched by its sequence number.
  EXPECT_EQ(ok["currentQr"]["eventSequence"], (*qr)["payload"]["eventSequence"]);

  child->close_stdin();
  EXPECT_EQ(child->exit_status(), 0);
}

TEST_F(StartInvokeTest, KillingTheProgramEndsTheWholeConnectorTree) {
  // Grandchildren that are detached, forked twice and deaf to SIGTERM escape a plain signal to the
  // leader or its group, so ending them takes more than that.
  write_scenario(
      {{"spawnGrandchildren",
        {{"count", 2}, {"detached", true}, {"doubleFork", true}, {"ignoreSigterm", true}}}});
  auto child = start_invoke();
  const auto pairing = call(*child, 1, "whatsapp_begin_pairing");
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(pairing->contains("ok")) << pairing->dump();

  const json pids = read_log("pids.json");
  std::vector<ProcessId> processes;
  std::vector<pid_t> all{pids["leader"].get<pid_t>()};
  for (const auto& pid : pids["grandchildren"]) all.push_back(pid.get<pid_t>());
  for (const pid_t pid : all) {
    auto id = vk::testing::identify(pid);
    // Stricter than reported_processes: a process missing already would make the final check pass
    // without proving anything.
    ASSERT_TRUE(id) << "process " << pid << " is not running";
    processes.push_back(*id);
  }
  // The keeper is the leader's parent (the launcher replaced itself).
  const auto leader_stat =
      vk::testing::detail::stat_fields(processes.front().pid).value_or(std::vector<std::string>{});
  ASSERT_GT(leader_stat.size(), 1U);
  const auto keeper = vk::testing::identify(static_cast<pid_t>(std::stoi(leader_stat[1])));
  ASSERT_TRUE(keeper);
  // The keeper joins the list, so it too must be gone at the end.
  processes.push_back(*keeper);

  // SIGKILL cannot be caught, so vk-invoke gets no chance to stop the connector itself.
  ASSERT_TRUE(child->signal(SIGKILL));
  (void)child->exit_status();
  // Their keeper sees its control socket close and kills them all; only a
  // hang exceeds the bound.
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
}

TEST_F(StartInvokeTest, ACommandFromThePageReachesTheConnectorAsCompactText) {
  auto child = start_invoke();
  // Before any HELLO: offline, nothing written.
  const std::string sent =
      R"({ "payload" : { "limit" : 2, "threadId" : "t-1" }, "type" : "GET_MESSAGES", "id" : "page-1", "v" : 1 })";
  // The command is well formed; it is refused only because no connector runs, and sending it does
  // not start one.
  const auto early =
      call_with(*child, 1, "whatsapp_send_command", {{"command", json::parse(sent)}});
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)["error"], "VK-WA-LOCAL-OFFLINE");
  EXPECT_FALSE(std::filesystem::exists(log_folder() / "argv.json"));
  // Without `command`, from a call window: the framework's text.
  const auto missing = call_with(*child, 2, "whatsapp_send_command", json::object(), "call-1");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"],
            "invalid args `command` for command `whatsapp_send_command`: command "
            "whatsapp_send_command missing required key command");

  ASSERT_TRUE(call(*child, 3, "whatsapp_begin_pairing"));
  // Drops the events of the pairing, so that the count below sees only what follows the forwarded
  // command.
  events_.clear();
  // The text the bridge writes, not the page's: a test-side writer with the
  // page's key order would fail here.
  const auto forwarded =
      call_with(*child, 4, "whatsapp_send_command", {{"command", json::parse(sent)}});
  ASSERT_TRUE(forwarded);
  EXPECT_EQ((*forwarded)["ok"],
            json::parse(R"({"accepted":true,"bridgeGeneration":1,"requestId":"page-1"})"));
  // The answer says only that the command was accepted. Waiting for the two messages, as many as
  // its `limit` of 2, shows that the connector acted on it.
  ASSERT_TRUE(read_events_until(
      [](const std::vector<json>& events) {
        return std::count_if(events.begin(), events.end(), [](const json& event) {
                 return event["payload"]["event"]["type"] == "MESSAGE_UPSERTED";
               }) == 2;
      },
      *child));
  for (const json& event : events_) EXPECT_EQ(event["window"], "main");
  // Only the end of the log is compared, because lines from the pairing may stand before it.
  EXPECT_TRUE(stdin_log().ends_with(
      R"({"id":"page-1","payload":{"limit":2,"threadId":"t-1"},"type":"GET_MESSAGES","v":1})"
      "\n"));

  // Refused: nothing more reaches the connector.
  const std::string before = stdin_log();
  // The record is complete and valid in shape, but SHUTDOWN is not among the commands the page may
  // send.
  const auto refused =
      call_with(*child, 5, "whatsapp_send_command",
                {{"command", json::parse(R"({"v":1,"id":"s","type":"SHUTDOWN","payload":{}})")}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "VK-WA-LOCAL-PROTOCOL");
  // The answer has arrived by now, so an unchanged log means the refused command was not passed
  // on.
  EXPECT_EQ(stdin_log(), before);

  child->close_stdin();
  EXPECT_EQ(child->exit_status(), 0);
}

// After an explicit shutdown the bridge is stopped, and closing the window later must not send the
// connector a second SHUTDOWN.
TEST_F(StartInvokeTest, ShutdownLeavesTheBridgeStoppedAndTheExitWritesNoSecondOne) {
  auto child = start_invoke();
  ASSERT_TRUE(call(*child, 1, "whatsapp_begin_pairing"));
  const auto stopped = call(*child, 2, "whatsapp_shutdown");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["ok"],
            json::parse(R"({"bridgeGeneration":1,"graceful":true,"erased":false})"));
  const auto status = call(*child, 3, "whatsapp_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"]["processState"], "stopped");
  ASSERT_TRUE(child->write(R"({"close":"main"})"
                           "\n"));
  EXPECT_EQ(child->exit_status(), 0);
  EXPECT_EQ(shutdown_lines(), 1U);
}

TEST_F(StartInvokeTest, ClosingTheMainWindowStopsTheConnector) {
  struct Case {
    const char* name;
    json scenario;
    std::size_t shutdowns;
  };
  // Both cases expect one SHUTDOWN line. In the second the connector does not act on it and has a
  // detached grandchild, yet vk-invoke must still exit with 0 and leave no process behind.
  const Case cases[] = {
      {"running", json::object(), 1},
      {"ignoring SHUTDOWN",
       {{"hangOnShutdown", true}, {"spawnGrandchildren", {{"count", 1}, {"detached", true}}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one runtime folder. Without this the first case's stdin.log could still be
    // there and add to the second count; it has to happen before the new scenario is written into
    // the same folder.
    std::filesystem::remove_all(log_folder());
    // A QR kept from the first case would satisfy the wait below at once, before the second
    // connector had sent its own.
    events_.clear();
    write_scenario(c.scenario);
    auto child = start_invoke();
    const auto pairing = call(*child, 1, "whatsapp_begin_pairing");
    ASSERT_TRUE(pairing);
    ASSERT_TRUE(pairing->contains("ok")) << pairing->dump();
    // The QR is the last event of the pairing. An event still on its way when
    // the window goes finds no window and fails the run, whose tree then
    // ends without a SHUTDOWN; the close comes once nothing is on its way.
    ASSERT_TRUE(whatsapp_event("QR_CHANGED", *child));
    // Taken while the processes still run, since they cannot be identified after the close.
    const auto processes = reported_processes();
    // With an empty list, the check that none is running would pass without testing anything.
    ASSERT_FALSE(processes.empty());
    ASSERT_TRUE(child->write(R"({"close":"main"})"
                             "\n"));
    EXPECT_EQ(child->exit_status(), 0);
    EXPECT_EQ(shutdown_lines(), c.shutdowns);
    EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
  }
}

TEST_F(StartInvokeTest, ClosingTheMainWindowWithoutAConnectorWritesNothing) {
  auto child = start_invoke();
  ASSERT_TRUE(child->write(R"({"close":"main"})"
                           "\n"));
  EXPECT_EQ(child->exit_status(), 0);
  // The whole log folder is missing, so closing the window did not start a connector just to stop
  // it.
  EXPECT_FALSE(std::filesystem::exists(log_folder()));
}

TEST_F(StartInvokeTest, AnEraseFromThePageRemovesTheSession) {
  std::filesystem::create_directories(runtime_.app_data_folder() / "whatsapp-auth/session-velkor");
  auto child = start_invoke();
  // Sent without a start before it, and still answered with generation 1 and a graceful end.
  const auto erased = call(*child, 1, "whatsapp_disconnect_and_erase");
  ASSERT_TRUE(erased);
  EXPECT_EQ((*erased)["ok"],
            json::parse(R"({"bridgeGeneration":1,"graceful":true,"erased":true})"));
  const auto status = call(*child, 2, "whatsapp_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"]["processState"], "stopped");
  EXPECT_EQ((*status)["ok"]["connectorState"], "disconnected");
  // The session folder made at the beginning no longer counts as a local session.
  EXPECT_EQ((*status)["ok"]["hasLocalSession"], false);
  child->close_stdin();
  EXPECT_EQ(child->exit_status(), 0);
}

}  // namespace
}  // namespace vk::whatsapp
