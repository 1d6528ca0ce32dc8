#pragma once
// A bridge preset to a start just committed, a pipe the test writes the
// connector's output into from its own thread, and the output reader running
// on a thread of its own, as the connector's standard-output thread runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bridge_fixture.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"
#include "whatsapp/connector_reader.hpp"
#include "whatsapp/qr_expiry.hpp"

namespace vk::whatsapp::testing {

// Connector lines, as the connector writes them.
inline constexpr std::string_view kHelloLine =
    R"({"v":1,"id":"h1","type":"HELLO","payload":{"protocolVersion":1,"connectorVersion":"0.1.0",)"
    R"("whatsappWebJsVersion":"1.34.7","browserVersion":"146.0.7680.31","capabilities":)"
    R"(["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure"]}})";

inline constexpr std::string_view kSyncLine =
    R"({"v":1,"id":"p1","type":"SYNC_PROGRESS","payload":{"completedThreads":1,)"
    R"("estimatedThreads":null,"completedMessages":2,"estimatedMessages":null,)"
    R"("firstPageReady":true}})";

inline std::string text_message_line(std::string_view body) {
  return R"({"v":1,"id":"m1","type":"MESSAGE_UPSERTED","payload":{"id":"msg-1","threadId":"t-1",)"
         R"("senderId":"s-1","direction":"inbound","kind":"text","body":")" +
         std::string(body) + R"(","sentAt":null,"delivery":"received","replyToId":null}})";
}

inline std::string state_line(std::string_view state) {
  return R"({"v":1,"id":"s1","type":"STATE_CHANGED","payload":{"state":")" + std::string(state) +
         R"("}})";
}

inline std::string qr_line(std::uint64_t expires_at, std::string_view code = "qr-code") {
  return R"({"v":1,"id":"q1","type":"QR_CHANGED","payload":{"qr":")" + std::string(code) +
         R"(","expiresAt":)" + std::to_string(expires_at) + "}}";
}

// The QR expiry threads alive in this process, by their names.
inline std::size_t qr_expiry_threads() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string comm = vk::testing::detail::read_proc_file(task.path().string() + "/comm");
    if (comm == std::string(kQrExpiryThreadName) + "\n") ++count;
  }
  return count;
}

// Holds one emission (the `nth`, from 1) until released.
class EmissionGate {
 public:
  explicit EmissionGate(std::size_t nth) : nth_(nth) {}

  FolderBridgeHost::Emitter emitter() {
    return [this](const EmittedEvent&) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (++calls_ == nth_) {
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      return EmitOutcome::Queued;
    };
  }
  // Waits (bounded by a hang) until the held emission has begun.
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, vk::testing::kHangBound, [this] { return entered_; });
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::size_t nth_;
  std::size_t calls_ = 0;
  bool entered_ = false;
  bool released_ = false;
};

class ReaderTest : public BridgeTest {
 protected:
  static constexpr std::uint64_t kGeneration = 7;
  static constexpr std::uint64_t kNow = 1'800'000'000'000;

  ReaderTest() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    output_read_.reset(fds[0]);
    output_write_.reset(fds[1]);
    host_->set_unix_time_ms(kNow);
  }

  ~ReaderTest() override {
    output_write_.reset();
    if (reader_.joinable()) vk::testing::join_within(reader_, "the reader, its output closed");
    // Ends every expiry thread a test left, before the next test counts them.
    {
      BridgeLock state(bridge_->state);
      bridge_->run.generation += 1;
      bridge_->wake_all();
    }
    EXPECT_TRUE(vk::testing::wait_until([] { return qr_expiry_threads() == 0; }));
  }

  // The bridge as a start of kGeneration leaves it once its spawn committed:
  // starting, the HELLO awaited before its deadline, the reader running.
  void preset_starting(platform::UniqueFd stdin_handle = {},
                       std::optional<platform::OwnedProcessTree> tree = std::nullopt) {
    BridgeLock writer(bridge_->writer);
    BridgeLock state(bridge_->state);
    BridgeRunState& run = bridge_->run;
    run = BridgeRunState{};
    run.generation = kGeneration;
    run.process_state = ProcessState::Starting;
    run.reader_outcome = ConnectorReaderOutcome::running();
    run.hello_deadline = BridgeClock::now() + std::chrono::seconds(8);
    run.stdin_handle = std::move(stdin_handle);
    run.process_tree = std::move(tree);
  }

  void start_reader() { start_reader_on(std::move(output_read_)); }
  void start_reader_on(platform::UniqueFd output) {
    reader_ = std::thread([this, output = std::move(output)]() mutable {
      result_ = read_connector_events(bridge_, kGeneration, std::move(output), host_);
    });
  }
  // For a table's next case: a fresh bridge preset to the start, its reader
  // on a new pipe. Gives the count of emissions before it.
  std::size_t start_afresh() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    output_write_.reset(fds[1]);
    bridge_ = std::make_shared<WhatsAppBridgeState>();
    preset_starting();
    const std::size_t before = host_->emitted().size();
    start_reader_on(platform::UniqueFd(fds[0]));
    return before;
  }
  Expected<void, BridgeError> finish() {
    vk::testing::join_within(reader_, "the reader");
    return *result_;
  }

  // Writes all of `bytes` into the connector's output.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(output_write_.get(), bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      ASSERT_GT(put, 0) << "write to the reader's pipe";
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  void write_line(std::string_view line) {
    std::string framed(line);
    framed += '\n';
    write(framed);
  }
  void close_output() { output_write_.reset(); }

  // Waits on `changed` (bounded by a hang) until `done(run)` holds.
  bool wait_for_run(const std::function<bool(const BridgeRunState&)>& done) {
    const auto deadline = BridgeClock::now() + vk::testing::kHangBound;
    BridgeLock state(bridge_->state);
    while (!done(bridge_->run)) {
      if (!state.wait_until(bridge_->changed, deadline)) return done(bridge_->run);
    }
    return true;
  }
  bool wait_for_emitted(std::uint64_t sequence) {
    return wait_for_run(
        [sequence](const BridgeRunState& run) { return run.last_emitted_sequence >= sequence; });
  }

  void mark_stopping() {
    BridgeLock writer(bridge_->writer);
    BridgeLock state(bridge_->state);
    ASSERT_TRUE(mark_bridge_stopping(*bridge_, kGeneration));
  }

  void wake_waiters() {
    BridgeLock state(bridge_->state);
    bridge_->wake_all();
  }

  platform::UniqueFd output_read_;
  platform::UniqueFd output_write_;
  std::thread reader_;
  std::optional<Expected<void, BridgeError>> result_;
};

}  // namespace vk::whatsapp::testing
