// The connector's output reader over a pipe the test writes: framing, the
// end of output, the shared tail (handshake, stopping rules, numbering, the
// commit after emission), the QR rules and the expiry thread.
#include "whatsapp/connector_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "reader_fixture.hpp"
#include "whatsapp/bridge_status.hpp"
#include "whatsapp/connector_exit.hpp"
#include "whatsapp/profile_erase.hpp"

namespace vk::whatsapp {
namespace {

using testing::EmissionGate;
using testing::kHelloLine;
using testing::kSyncLine;
using testing::qr_expiry_threads;
using testing::qr_line;
using testing::ReaderTest;
using testing::refusal;
using testing::state_line;

constexpr std::string_view kHelloEvent =
    R"({"bridgeGeneration":7,"eventSequence":1,"event":{"id":"h1","payload":{)"
    R"("browserVersion":"146.0.7680.31","capabilities":["qr_pairing","paged_sync",)"
    R"("live_message_deltas","ordered_send","profile_erasure"],"connectorVersion":"0.1.0",)"
    R"("protocolVersion":1,"whatsappWebJsVersion":"1.34.7"},"type":"HELLO","v":1}})";

TEST_F(ReaderTest, HelloIsEmittedAsItsRecordAndCommittedOnlyAfterTheEmission) {
  EmissionGate gate(1);
  host_->set_emitter(gate.emitter());
  preset_starting();
  start_reader();
  write_line(kHelloLine);
  ASSERT_TRUE(gate.wait_entered());

  // Applied under state before the emission, committed only after it.
  with_run([](BridgeRunState& run) {
    EXPECT_TRUE(run.hello_seen);
    EXPECT_EQ(run.process_state, ProcessState::Running);
    EXPECT_EQ(run.event_sequence, 1U);
    EXPECT_EQ(run.last_emitted_sequence, 0U);
    EXPECT_TRUE(run.hello_deadline.has_value());
  });
  // A status call waits for the event in hand: writer is held throughout.
  std::atomic<bool> status_done{false};
  std::optional<Expected<BridgeStatus, BridgeError>> status;
  std::thread status_thread([&] {
    status = read_bridge_status(*bridge_, *host_);
    status_done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(status_done.load());
  gate.release();
  vk::testing::join_within(status_thread, "the status call");
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->last_event_sequence, 1U);
  EXPECT_TRUE((*status)->handshake_complete);

  with_run([](BridgeRunState& run) {
    EXPECT_EQ(run.last_emitted_sequence, 1U);
    EXPECT_FALSE(run.hello_deadline.has_value());
  });
  const auto emitted = host_->emitted();
  ASSERT_EQ(emitted.size(), 1U);
  EXPECT_EQ(emitted[0].label, "main");
  EXPECT_EQ(emitted[0].event, "vk://whatsapp-event");
  EXPECT_EQ(emitted[0].payload, kHelloEvent);
}

// Each case follows an accepted HELLO. An accepted frame is a SYNC_PROGRESS
// event, emitted as number 2; the run is then stopped and its output closed,
// a clean end.
struct FramingCase {
  const char* name;
  std::string bytes;
  bool accepted;
};

// The longest frame as docs/whatsapp.md states it, 1 MiB before its line
// feed: written out, not taken from the reader, so that a change of the
// reader's limit fails here.
constexpr std::size_t kMebibyte = 1'048'576;

std::string padded_sync(std::size_t frame_bytes) {
  std::string frame(kSyncLine);
  frame.append(frame_bytes - frame.size(), ' ');
  return frame;
}

TEST_F(ReaderTest, FramesAreCutAtLineFeedsWithinTheLimit) {
  const std::vector<FramingCase> cases = {
      {"line feed", std::string(kSyncLine) + "\n", true},
      {"carriage return and line feed", std::string(kSyncLine) + "\r\n", true},
      {"two carriage returns: one stays, as white space", std::string(kSyncLine) + "\r\r\n", true},
      {"exactly 1 MiB", padded_sync(kMebibyte) + "\n", true},
      {"1 MiB and one byte", padded_sync(kMebibyte + 1) + "\n", false},
      {"1 MiB and its carriage return", padded_sync(kMebibyte) + "\r\n", false},
      {"empty line", "\n", false},
      {"lone carriage return", "\r\n", false},
      {"unterminated frame at the end", std::string(kSyncLine), false},
      {"UTF-8 text", testing::text_message_line("caf\xc3\xa9") + "\n", true},
      {"a truncated UTF-8 sequence", testing::text_message_line("caf\xc3") + "\n", false},
      {"two values on one line", std::string(kSyncLine) + " " + std::string(kSyncLine) + "\n",
       false},
      {"type in lower case",
       R"({"v":1,"id":"x","type":"hello","payload":{}})"
       "\n",
       false},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = start_afresh();
    write_line(kHelloLine);
    // The writer runs beside the reader: the longest frames exceed a pipe.
    std::thread writer([this, &c] { write(c.bytes); });
    if (c.accepted) {
      ASSERT_TRUE(wait_for_emitted(2));
      mark_stopping();
    }
    vk::testing::join_within(writer, "the writer");
    close_output();
    const auto result = finish();
    if (c.accepted) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(host_->emitted().size(), before + 2);
      EXPECT_EQ(view().reader_outcome, ConnectorReaderOutcome::ended_while_stopping());
    } else {
      EXPECT_EQ(result, refusal(kProtocol));
      EXPECT_EQ(host_->emitted().size(), before + 1);
      EXPECT_EQ(view().reader_outcome, ConnectorReaderOutcome::failed(kProtocol));
      EXPECT_EQ(view().process_state, ProcessState::Failed);
    }
  }
}

TEST_F(ReaderTest, AnOversizedFrameFailsAtItsLastByteWhileTheOutputStaysOpen) {
  preset_starting();
  start_reader();
  std::thread writer([this] { write(std::string(kMebibyte + 1, ' ')); });
  // The output is still open: only the byte count can have ended the reader.
  vk::testing::join_within(reader_, "the reader, at the byte past the longest frame");
  EXPECT_EQ(*result_, refusal(kProtocol));
  vk::testing::join_within(writer, "the writer");
  EXPECT_EQ(view().last_error_code, BridgeError(kProtocol));
}

TEST_F(ReaderTest, TheEndOfOutputIsCleanOnlyWhileStopping) {
  for (const bool stopping : {true, false}) {
    SCOPED_TRACE(stopping ? "stopping" : "running");
    start_afresh();
    write_line(kHelloLine);
    ASSERT_TRUE(wait_for_emitted(1));
    if (stopping) mark_stopping();
    close_output();
    const auto result = finish();
    const auto run = view();
    if (stopping) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(run.reader_outcome, ConnectorReaderOutcome::ended_while_stopping());
      EXPECT_EQ(run.process_state, ProcessState::Stopping);
    } else {
      EXPECT_EQ(result, refusal(kOffline));
      EXPECT_EQ(run.reader_outcome, ConnectorReaderOutcome::failed(kOffline));
      EXPECT_EQ(run.process_state, ProcessState::Failed);
      EXPECT_EQ(run.last_error_code, BridgeError(kOffline));
      EXPECT_TRUE(run.stdin_closed);
    }
  }
}

// Lines before the stop, each emitted; then the stop; then one more line.
struct StoppingCase {
  const char* name;
  std::vector<std::string> before;
  std::string after;
  // Whether `after` was emitted (with the next number), and the run's
  // connector state once it was handled; a failure otherwise.
  bool emitted;
  std::optional<ConnectorState> state;
};

TEST_F(ReaderTest, WhileStoppingLiveChangesAreSilentAndQrCodesDroppedOrRefused) {
  const std::vector<StoppingCase> cases = {
      {"ready is applied silently",
       {state_line("connecting"), state_line("initial_sync")},
       state_line("ready"),
       false,
       ConnectorState::Ready},
      {"failed is emitted",
       {state_line("connecting")},
       state_line("failed"),
       true,
       ConnectorState::Failed},
      {"a data event is emitted", {}, std::string(kSyncLine), true, ConnectorState::Disconnected},
      {"a QR while pairing is dropped",
       {state_line("pairing")},
       qr_line(kNow + 60'000),
       false,
       ConnectorState::Pairing},
      {"a QR while connecting fails",
       {state_line("connecting")},
       qr_line(kNow + 60'000),
       false,
       std::nullopt},
      {"a refused transition still fails",
       {state_line("connecting")},
       state_line("ready"),
       false,
       std::nullopt},
  };
  for (const StoppingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = start_afresh();
    write_line(kHelloLine);
    for (const std::string& line : c.before) write_line(line);
    const std::uint64_t sent = 1 + c.before.size();
    ASSERT_TRUE(wait_for_emitted(sent));
    mark_stopping();
    write_line(c.after);
    if (c.state) {
      // Proof that the reader went on, numbered after. A failing line ends the
      // reader, which may already have closed its end of the pipe.
      write_line(kSyncLine);
      ASSERT_TRUE(wait_for_emitted(sent + (c.emitted ? 2 : 1)));
    }
    close_output();
    const auto result = finish();
    const auto run = view();
    if (!c.state) {
      EXPECT_EQ(result, refusal(kProtocol));
      EXPECT_EQ(host_->emitted().size(), before + sent);
      continue;
    }
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(run.connector_state, *c.state);
    EXPECT_EQ(run.event_sequence, sent + (c.emitted ? 2 : 1));
    EXPECT_EQ(run.current_qr, std::nullopt);
    EXPECT_EQ(host_->emitted().size(), before + run.event_sequence);
  }
}

TEST_F(ReaderTest, WhatFollowsALocalStopKeepsTheCauseItWasStoppedFor) {
  struct Case {
    const char* name;
    // Stops the handshaken run before the reader meets `after`.
    std::function<void()> stop;
    // The next line of the output; none: the output ends.
    std::optional<std::string> after;
    BridgeError recorded;
  };
  const Case cases[] = {
      // As a refused erase leaves the run while its tree is being ended: the
      // pairing change the connector wrote just before is still in the pipe.
      {"an erase refused, its tree still ending",
       [this] {
         BridgeLock writer(bridge_->writer);
         BridgeLock state(bridge_->state);
         BridgeRunState& run = bridge_->run;
         close_connector_stdin(run);
         run.hello_seen = false;
         run.process_state = ProcessState::Stopping;
         run.last_error_code = BridgeError(kStore);
       },
       state_line("pairing"), BridgeError(kStore)},
      {"an erase refused, the run failed",
       [this] { EXPECT_TRUE(abort_erase(*bridge_, *host_, kGeneration, kStore)); },
       state_line("pairing"), BridgeError(kStore)},
      {"a failed run whose output then ends",
       [this] { fail_bridge(*bridge_, *host_, kGeneration, kNoRuntime); }, std::nullopt,
       BridgeError(kNoRuntime)},
      // Stopping on the connector's terms keeps the handshake: a refused
      // event is the connector's own fault and replaces the code.
      {"a shutdown, then a QR outside pairing",
       [this] {
         with_run([](BridgeRunState& run) { run.last_error_code = BridgeError(kRelink); });
         stop_and_close_input(kGeneration);
       },
       qr_line(kNow + 60'000), BridgeError(kProtocol)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = start_afresh();
    write_line(kHelloLine);
    ASSERT_TRUE(wait_for_emitted(1));
    c.stop();
    if (c.after) {
      write_line(*c.after);
    } else {
      close_output();
    }
    EXPECT_EQ(finish(), refusal(c.recorded));
    const auto run = view();
    EXPECT_EQ(run.process_state, ProcessState::Failed);
    EXPECT_EQ(run.last_error_code, c.recorded);
    EXPECT_EQ(run.reader_outcome, ConnectorReaderOutcome::failed(c.recorded));
    EXPECT_EQ(host_->emitted().size(), before + 1);
  }
}

TEST_F(ReaderTest, TheLastSafeSequenceIsEmittedAndTheNextEventFails) {
  preset_starting();
  with_run([](BridgeRunState& run) {
    run.process_state = ProcessState::Running;
    run.hello_seen = true;
    run.event_sequence = kMaxSafeInteger - 1;
    run.last_emitted_sequence = kMaxSafeInteger - 1;
  });
  start_reader();
  write_line(kSyncLine);
  write_line(kSyncLine);
  EXPECT_EQ(finish(), refusal(kProtocol));
  const auto emitted = host_->emitted();
  ASSERT_EQ(emitted.size(), 1U);
  EXPECT_NE(emitted[0].payload.find(R"("eventSequence":9007199254740991,)"), std::string::npos);
  EXPECT_EQ(view().last_emitted_sequence, kMaxSafeInteger);
}

TEST_F(ReaderTest, TheHandshakeComesFirstAndOnlyOnce) {
  for (const std::string& second : {std::string(kHelloLine), state_line("pairing")}) {
    const bool hello_again = second == kHelloLine;
    SCOPED_TRACE(hello_again ? "second HELLO" : "event before HELLO");
    start_afresh();
    if (hello_again) write_line(kHelloLine);
    write_line(second);
    EXPECT_EQ(finish(), refusal(kProtocol));
    EXPECT_EQ(view().last_emitted_sequence, hello_again ? 1U : 0U);
  }
}

TEST_F(ReaderTest, AFailedEmissionMarksTheRunFailedBeforeTheTailAnswers) {
  host_->set_emitter([](const testing::EmittedEvent&) { return EmitOutcome::NoWindow; });
  preset_starting();
  auto event = read_connector_event(kHelloLine);
  ASSERT_TRUE(event);
  // The tail alone: nothing of the reader's failure path has run yet.
  EXPECT_EQ(apply_connector_event(bridge_, host_, kGeneration, *event), refusal(kUpstream));
  const auto run = view();
  EXPECT_EQ(run.process_state, ProcessState::Failed);
  EXPECT_EQ(run.last_error_code, BridgeError(kUpstream));
  EXPECT_FALSE(run.hello_seen);
  EXPECT_TRUE(run.stdin_closed);
  EXPECT_EQ(run.event_sequence, 1U);
  EXPECT_EQ(run.last_emitted_sequence, 0U);
  EXPECT_EQ(run.reader_outcome, ConnectorReaderOutcome::running());
}

// --- Delivery room ---

// Room for the reader while fewer than `limit` events were emitted, or once
// opened; counts the emissions itself.
class DeliveryRoom {
 public:
  explicit DeliveryRoom(std::size_t limit) : limit_(limit) {}

  void install(testing::FolderBridgeHost& host) {
    host.set_emitter([this](const testing::EmittedEvent&) {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++emitted_;
      return EmitOutcome::Queued;
    });
    host.set_room([this](std::chrono::milliseconds bound) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++asked_;
      return changed_.wait_for(lock, bound, [this] { return open_ || emitted_ < limit_; });
    });
  }
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  [[nodiscard]] std::size_t emitted() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return emitted_;
  }
  // Times the reader found no room (it asks again after each bound).
  [[nodiscard]] std::size_t asked() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::size_t limit_;
  std::size_t emitted_ = 0;
  std::size_t asked_ = 0;
  bool open_ = false;
};

// Far more than the pipe and the reader's chunk can hold between them.
constexpr std::size_t kFloodLines = 20'000;

// Without room the reader reads no further: the connector's writes block on
// the full pipe; with room again every event is emitted, numbered without a
// gap, in the order written.
TEST_F(ReaderTest, WithoutDeliveryRoomTheReaderStopsReadingAndLosesNothing) {
  DeliveryRoom room(100);
  room.install(*host_);
  preset_starting();
  start_reader();
  std::atomic<bool> written{false};
  std::thread writer([this, &written] {
    std::string all(kHelloLine);
    all += '\n';
    for (std::size_t i = 0; i < kFloodLines; ++i) all.append(kSyncLine).append("\n");
    write(all);
    written.store(true);
  });
  ASSERT_TRUE(vk::testing::wait_until([&room] { return room.emitted() >= 100; }));
  // The reader asks again after each bound; twice means it has waited a
  // whole bound with no room.
  ASSERT_TRUE(vk::testing::wait_until([&room] { return room.asked() >= 102; }));
  EXPECT_EQ(room.emitted(), 100U);
  EXPECT_FALSE(written.load()) << "the connector's output was read on without room";

  room.open();
  vk::testing::join_within(writer, "the writer");
  ASSERT_TRUE(wait_for_emitted(kFloodLines + 1));
  mark_stopping();
  close_output();
  EXPECT_TRUE(finish().has_value());
  const auto emitted = host_->emitted();
  ASSERT_EQ(emitted.size(), kFloodLines + 1);
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    const auto record = nlohmann::json::parse(emitted[i].payload);
    ASSERT_EQ(record["eventSequence"], i + 1) << "at " << i;
    ASSERT_EQ(record["event"]["type"], i == 0 ? "HELLO" : "SYNC_PROGRESS") << "at " << i;
  }
}

// A run given up on this side is not held back by the room: its reader reads
// on, refuses what follows and ends.
TEST_F(ReaderTest, ARunNoLongerLiveIsNotHeldBackByTheRoom) {
  DeliveryRoom room(1);
  room.install(*host_);
  preset_starting();
  start_reader();
  write_line(kHelloLine);
  ASSERT_TRUE(wait_for_emitted(1));
  write_line(kSyncLine);
  ASSERT_TRUE(vk::testing::wait_until([&room] { return room.asked() >= 2; }));
  with_run([](BridgeRunState& run) {
    run.process_state = ProcessState::Failed;
    run.last_error_code = BridgeError(kUpstream);
    return 0;
  });
  EXPECT_EQ(finish(), refusal(kUpstream));
  EXPECT_EQ(room.emitted(), 1U);
}

// --- Wake-ups of the main thread ---

// The sequences of the emitted records, in emission order.
std::vector<std::uint64_t> sequences(const std::vector<testing::EmittedEvent>& emitted) {
  std::vector<std::uint64_t> numbers;
  for (const auto& event : emitted) {
    numbers.push_back(nlohmann::json::parse(event.payload)["eventSequence"]);
  }
  return numbers;
}

// The data events among the frames one read brings whole wake the main
// thread once, with the last of them; every other event wakes it at once
// (its commit may wake a waiter that answers a page). Numbers and order are
// those of one event at a time, and no event is left unwoken while the
// reader waits for more output. Each case is written at once (one read).
TEST_F(ReaderTest, TheDataEventsOfOneReadWakeTheMainThreadOnceWithTheLastWholeFrame) {
  constexpr EmitWake kNow = EmitWake::Now;
  constexpr EmitWake kLater = EmitWake::Later;
  const std::string message = testing::text_message_line("hi");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string cut;  // a frame's first part after them, without its line feed
    std::vector<EmitWake> wakes;
  };
  const std::vector<Case> cases = {
      {"data events",
       {std::string(kHelloLine), std::string(kSyncLine), message, message},
       "",
       {kNow, kLater, kLater, kNow}},
      {"a state change among them",
       {std::string(kHelloLine), message, state_line("pairing"), message, std::string(kSyncLine)},
       "",
       {kNow, kLater, kNow, kLater, kNow}},
      {"a frame cut by the read",
       {std::string(kHelloLine), message, std::string(kSyncLine)},
       std::string(kSyncLine.substr(0, 40)),
       {kNow, kLater, kNow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = start_afresh();
    std::string bytes;
    for (const std::string& line : c.lines) bytes.append(line).append("\n");
    bytes += c.cut;
    ASSERT_LT(bytes.size(), 4096U) << "one atomic write, one read";
    write(bytes);
    ASSERT_TRUE(wait_for_emitted(c.wakes.size()));
    auto wakes = host_->wakes();
    EXPECT_EQ(
        std::vector<EmitWake>(wakes.begin() + static_cast<std::ptrdiff_t>(before), wakes.end()),
        c.wakes);
    EXPECT_EQ(host_->woken_for(), host_->emitted().size());
    if (!c.cut.empty()) {
      write_line(kSyncLine.substr(c.cut.size()));
      ASSERT_TRUE(wait_for_emitted(c.wakes.size() + 1));
      EXPECT_EQ(host_->wakes().back(), kNow);
      EXPECT_EQ(host_->woken_for(), host_->emitted().size());
    }
    mark_stopping();
    close_output();
    EXPECT_TRUE(finish().has_value());
    const auto emitted = host_->emitted();
    std::vector<std::uint64_t> expected(emitted.size() - before);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
    EXPECT_EQ(sequences({emitted.begin() + static_cast<std::ptrdiff_t>(before), emitted.end()}),
              expected);
  }
}

// Events emitted to wake the main thread later are woken for before the tail
// waits for writer (a command may hold it through a write to the connector),
// and before a status call reports their sequence.
TEST_F(ReaderTest, EventsLeftToWakeLaterNeverWaitBehindWriterOrAStatusCall) {
  preset_starting();
  auto hello = read_connector_event(kHelloLine);
  auto first = read_connector_event(kSyncLine);
  auto second = read_connector_event(kSyncLine);
  ASSERT_TRUE(hello && first && second);
  ASSERT_TRUE(apply_connector_event(bridge_, host_, kGeneration, *hello, EmitWake::Later));
  ASSERT_TRUE(apply_connector_event(bridge_, host_, kGeneration, *first, EmitWake::Later));
  EXPECT_EQ(host_->wakes(), (std::vector<EmitWake>{EmitWake::Now, EmitWake::Later}));
  EXPECT_EQ(host_->woken_for(), 1U);

  std::optional<Expected<void, BridgeError>> applied;
  std::thread tail;
  {
    BridgeLock writer(bridge_->writer);
    tail = std::thread([&] {
      applied = apply_connector_event(bridge_, host_, kGeneration, *second, EmitWake::Later);
    });
    EXPECT_TRUE(vk::testing::wait_until([this] { return host_->woken_for() == 2; }));
    EXPECT_EQ(host_->emitted().size(), 2U);
  }
  vk::testing::join_within(tail, "the tail");
  ASSERT_TRUE(applied && applied->has_value());
  EXPECT_EQ(host_->woken_for(), 2U);

  const auto status = read_bridge_status(*bridge_, *host_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->last_event_sequence, 3U);
  EXPECT_EQ(host_->woken_for(), 3U);
}

// --- QR codes ---

// A run that has reached pairing, with the bridge's clock at kNow.
class QrTest : public ReaderTest {
 protected:
  void start_pairing() {
    preset_starting();
    start_reader();
    write_line(kHelloLine);
    write_line(state_line("pairing"));
    ASSERT_TRUE(wait_for_emitted(2));
  }
  // The same, when an emission of the way there is held.
  void start_pairing_without_wait() {
    preset_starting();
    start_reader();
    write_line(kHelloLine);
    write_line(state_line("pairing"));
  }
  std::uint64_t qr_version() {
    return with_run([](BridgeRunState& run) { return run.qr_version; });
  }
};

TEST_F(QrTest, AnExpiryMoreThanTwoMinutesAheadFails) {
  start_pairing();
  write_line(qr_line(kNow + 120'000));
  ASSERT_TRUE(wait_for_emitted(3));
  EXPECT_EQ(view().current_qr, (CurrentQr{"qr-code", kNow + 120'000, 3, 1}));
  write_line(qr_line(kNow + 120'001));
  EXPECT_EQ(finish(), refusal(kProtocol));
  EXPECT_EQ(host_->emitted().size(), 3U);
}

TEST_F(QrTest, AnExpiredQrIsEmittedButNeverOffered) {
  start_pairing();
  write_line(qr_line(kNow));
  ASSERT_TRUE(wait_for_emitted(3));
  EXPECT_EQ(view().current_qr, std::nullopt);
  EXPECT_EQ(qr_version(), 2U);
  EXPECT_EQ(host_->emitted().size(), 3U);
  EXPECT_EQ(qr_expiry_threads(), 0U);
}

TEST_F(QrTest, AQrThatExpiresBeforeItsCommitIsClearedThereWithoutAThread) {
  EmissionGate gate(3);
  host_->set_emitter(gate.emitter());
  start_pairing_without_wait();
  write_line(qr_line(kNow + 500));
  ASSERT_TRUE(gate.wait_entered());
  EXPECT_TRUE(view().current_qr.has_value());
  host_->set_unix_time_ms(kNow + 500);
  gate.release();
  ASSERT_TRUE(wait_for_emitted(3));
  EXPECT_EQ(view().current_qr, std::nullopt);
  EXPECT_EQ(qr_version(), 2U);  // stored, then cleared once
  EXPECT_EQ(qr_expiry_threads(), 0U);
}

TEST_F(QrTest, TheExpiryThreadClearsTheQrOnceWhenItsTimeHasCome) {
  start_pairing();
  write_line(qr_line(kNow + 500));
  ASSERT_TRUE(wait_for_emitted(3));
  EXPECT_EQ(qr_version(), 1U);
  ASSERT_TRUE(vk::testing::wait_until([] { return qr_expiry_threads() == 1; }));
  host_->set_unix_time_ms(kNow + 500);
  ASSERT_TRUE(wait_for_run([](const BridgeRunState& run) { return !run.current_qr; }));
  EXPECT_EQ(qr_version(), 2U);
  EXPECT_TRUE(vk::testing::wait_until([] { return qr_expiry_threads() == 0; }));
  EXPECT_EQ(qr_version(), 2U);
  EXPECT_EQ(host_->emitted().size(), 3U);  // the expiry emits nothing
}

TEST_F(QrTest, AReplacedQrsThreadLeavesTheNewQrAlone) {
  start_pairing();
  write_line(qr_line(kNow + 500, "first"));
  write_line(qr_line(kNow + 100'000, "second"));
  ASSERT_TRUE(wait_for_emitted(4));
  host_->set_unix_time_ms(kNow + 600);
  wake_waiters();
  ASSERT_TRUE(vk::testing::wait_until([] { return qr_expiry_threads() == 1; }));
  EXPECT_EQ(view().current_qr, (CurrentQr{"second", kNow + 100'000, 4, 2}));
}

TEST_F(QrTest, AClockSetBackMakesTheThreadWaitAgain) {
  start_pairing();
  write_line(qr_line(kNow + 500));
  ASSERT_TRUE(wait_for_emitted(3));
  host_->set_unix_time_ms(kNow - 3'600'000);
  // Woken early and by its own timeout, it finds the time still before the
  // expiry each time.
  wake_waiters();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  wake_waiters();
  EXPECT_TRUE(view().current_qr.has_value());
  EXPECT_EQ(qr_expiry_threads(), 1U);
  host_->set_unix_time_ms(kNow + 500);
  wake_waiters();
  ASSERT_TRUE(wait_for_run([](const BridgeRunState& run) { return !run.current_qr; }));
  EXPECT_EQ(qr_version(), 2U);
}

TEST_F(QrTest, AFloodOfQrCodesLeavesOneExpiryThread) {
  start_pairing();
  std::string lines;
  for (int i = 0; i < 1000; ++i)
    lines += qr_line(kNow + 120'000, "code-" + std::to_string(i)) + "\n";
  std::thread writer([this, &lines] { write(lines); });
  ASSERT_TRUE(wait_for_emitted(1002));
  vk::testing::join_within(writer, "the writer");
  EXPECT_TRUE(vk::testing::wait_until([] { return qr_expiry_threads() <= 1; }));
  EXPECT_EQ(view().current_qr, (CurrentQr{"code-999", kNow + 120'000, 1002, 1000}));
}

}  // namespace
}  // namespace vk::whatsapp
