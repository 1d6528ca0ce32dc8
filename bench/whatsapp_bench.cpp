// The WhatsApp rows: connector events from a pipe through the reader, the
// shared tail and the emission to "main" on the headless back end, beside
// reading and splitting the same bytes and parsing each line; the idle
// `whatsapp_status` call beside its session lookup; and the status call's
// latency while the reader floods events.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_commands.hpp"
#include "benches.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/invoke.hpp"
#include "framework/window_settings.hpp"
#include "harness.hpp"
#include "json/reader.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "whatsapp/app_bridge_host.hpp"
#include "whatsapp/bridge_commands.hpp"
#include "whatsapp/connector_event.hpp"
#include "whatsapp/connector_reader.hpp"
#include "whatsapp/data_folders.hpp"

namespace vk::bench {
namespace {

using whatsapp::WhatsAppBridgeState;

constexpr std::size_t kFloodEvents = 4096;
// The generation set in the bridge and the one handed to the reader must agree, so both are taken
// from here.
constexpr std::uint64_t kGeneration = 1;

constexpr std::string_view kHelloLine =
    R"({"v":1,"id":"h1","type":"HELLO","payload":{"protocolVersion":1,"connectorVersion":"0.1.0",)"
    R"("whatsappWebJsVersion":"1.34.7","browserVersion":"146.0.7680.31","capabilities":)"
    R"(["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure"]}})";

// A MESSAGE_UPSERTED line of about 1 KB; every eighth carries media.
std::string message_line(std::size_t n) {
  // True for n = 7, 15, 23 and so on, which makes 512 of the 4,096 messages.
  const bool media = n % 8 == 7;
  std::string line = R"({"v":1,"id":"ev-)" + std::to_string(n) +
                     R"(","type":"MESSAGE_UPSERTED","payload":{"id":"msg-)" + std::to_string(n) +
                     R"(","threadId":"120363025246125486@g.us","senderId":"4915112345678@c.us",)"
                     R"("direction":"inbound","kind":")" +
                     (media ? "image" : "text") + R"(","body":")";
  // A shorter body makes up for the media object added below, so both kinds of line come out at
  // about the same length.
  const std::size_t body = media ? 480 : 760;
  // Steps of 7 visit all 26 letters before repeating, as 7 and 26 share no factor, and n shifts
  // the start: message 0 begins "ahovc", message 1 "bipwd". Plain letters need no JSON escapes.
  for (std::size_t i = 0; i < body; ++i) line += static_cast<char>('a' + (i * 7 + n) % 26);
  line += R"(","sentAt":)" + std::to_string(1'700'000'000'000 + n) +
          R"(,"delivery":"received","replyToId":null)";
  if (media) {
    line += R"(,"media":{"mimeType":"image/jpeg","fileName":"IMG-20240101-WA0001.jpg",)"
            R"("sizeBytes":183245,"width":1600,"height":1200,"durationSeconds":null})";
  }
  line += "}}\n";
  return line;
}

// The HELLO, then kFloodEvents messages.
const std::string& flood_bytes() {
  // Built once, at the first call, and kept until the program ends. PipeFeeder's thread reads the
  // string by reference and depends on that lifetime.
  static const std::string bytes = [] {
    std::string all(kHelloLine);
    all += '\n';
    for (std::size_t n = 0; n < kFloodEvents; ++n) all += message_line(n);
    return all;
  }();
  return bytes;
}

// Writes the bytes into a pipe on a thread of its own and closes it.
class PipeFeeder {
 public:
  // The string must outlive the feeder, as the thread refers to it without a copy. Writing starts
  // at once and blocks when the pipe is full, until somebody reads.
  explicit PipeFeeder(const std::string& bytes) {
    int fds[2];
    require(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    read_end_.reset(fds[0]);
    // The thread owns the write end, so the descriptor closes when the thread finishes. That close
    // is what gives the reader its end of file.
    thread_ = std::thread([&bytes, write_end = platform::UniqueFd(fds[1])] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t put = ::write(write_end.get(), rest.data(), rest.size());
        // A write may be interrupted or take only part of the bytes. An interruption is retried, a
        // partial write goes on from where it stopped, and any other failure ends the feed early,
        // which the readers' event counts then reveal.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(put));
      }
    });
  }
  // Waits for the whole feed, so the read end must have been taken and then drained or closed.
  // Otherwise a thread blocked on a full pipe would keep this join waiting.
  ~PipeFeeder() { thread_.join(); }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

  platform::UniqueFd take_read_end() { return std::move(read_end_); }

 private:
  platform::UniqueFd read_end_;
  std::thread thread_;
};

// The application with its window "main", the status command and a bridge.
class BridgeApp {
 public:
  // Builds the application in the order its parts depend on each other: commands, back end and
  // paths, then the window, then the start, and last the host and the bridge, which need the
  // application's handle. bridge_ is declared after app_ but already exists here, because member
  // initializers run before this body.
  BridgeApp() {
    table_.add("whatsapp_status", framework::CommandKind::Sync, whatsapp::whatsapp_status);
    // The page keeps nothing of what it is handed, as a driver's would not.
    framework::Builder builder;
    builder.invoke_handler(table_.handler())
        .backend(std::make_unique<framework::HeadlessBackend>(
            framework::HeadlessBackend::Observer{}, framework::HeadlessBackend::Keeping::None))
        .paths(framework::PathResolver::Overrides{dir_ / "app-data", std::nullopt, std::nullopt});
    framework::FrameworkContext context;
    context.windows.push_back(framework::WindowSettings{});
    app_ = builder.build(std::move(context));
    app_->start();
    host_ = std::make_shared<whatsapp::AppBridgeHost>(app_->handle());
    app_->handle().manage(std::make_unique<whatsapp::WhatsAppBridgeRegistration>(
        whatsapp::WhatsAppBridgeRegistration{bridge_}));
  }

  // A start of kGeneration just committed: the HELLO is awaited.
  void preset_starting() {
    // The writer lock comes before the state lock, here and in run_flood_probe. Code that needs
    // both should keep that order, as two threads taking them in opposite orders could deadlock.
    whatsapp::BridgeLock writer(bridge_->writer);
    whatsapp::BridgeLock state(bridge_->state);
    // Replaces the whole run, last_emitted_sequence included, so the check after a flood does not
    // see counts from an earlier run.
    bridge_->run = whatsapp::BridgeRunState{};
    bridge_->run.generation = kGeneration;
    bridge_->run.process_state = whatsapp::ProcessState::Starting;
    bridge_->run.reader_outcome = whatsapp::ConnectorReaderOutcome::running();
  }

  // The flood through the reader on a thread of its own, while this thread
  // runs the loop that delivers the events (the reader waits for room once
  // the page is behind); the reader ends the loop when its output has ended
  // while running. Once per application.
  void read_flood(platform::UniqueFd output) {
    std::thread reader([this, output = std::move(output)]() mutable {
      auto ended = whatsapp::read_connector_events(bridge_, kGeneration, std::move(output), host_);
      // The end of the pipe while the connector counts as running is reported as kOffline. That
      // error is the expected outcome here; success or another error fails the benchmark.
      require(!ended && ended.error() == whatsapp::kOffline, "flood did not end at its end");
      // Called from the reader's thread once the events have been read. It makes run() return on
      // the main thread, which then joins this one.
      app_->handle().exit(0);
    });
    (void)app_->run();
    reader.join();
    whatsapp::BridgeLock state(bridge_->state);
    // One more than the messages, because the HELLO takes a sequence number too: 4,096 + 1 =
    // 4,097.
    require(bridge_->run.last_emitted_sequence == kFloodEvents + 1, "flood not emitted whole");
  }

  // The reader alone, for a caller that pumps the main thread itself.
  void read_only(platform::UniqueFd output) {
    auto ended = whatsapp::read_connector_events(bridge_, kGeneration, std::move(output), host_);
    require(!ended && ended.error() == whatsapp::kOffline, "flood did not end at its end");
  }
  void pump() { app_->run_pending(); }

  void status() {
    auto answer = framework::invoke(*app_, "whatsapp_status", nlohmann::json::object(), "main");
    require(answer.has_value(), "whatsapp_status failed");
    benchmark::DoNotOptimize(answer);
  }

  const whatsapp::BridgeHost& host() const { return *host_; }

 private:
  // Declared first and so destroyed last: the directory with the application's data outlives the
  // application that uses it.
  testing::TempDir dir_;
  framework::CommandTable table_;
  std::unique_ptr<framework::App> app_;
  std::shared_ptr<WhatsAppBridgeState> bridge_ = std::make_shared<WhatsAppBridgeState>();
  std::shared_ptr<const whatsapp::BridgeHost> host_;
};

// Works on its own copy, so the caller's samples keep their order. The rank is rounded down and
// not interpolated: for 256 samples, 0.99 * 255 = 252.45 picks index 252, and 0.50 picks 127. The
// empty case returns first, since size() - 1 would wrap.
std::uint64_t percentile(std::vector<std::uint64_t> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

// Status calls on this thread while the reader floods on another; the
// chosen percentile of their latencies as the iteration's time.
void status_under_flood(benchmark::State& state, double p) {
  for (auto _ : state) {
    // A new application for each pass, because read_only takes the bridge from Starting to the end
    // of its output and a second flood needs that state afresh.
    BridgeApp app;
    app.preset_starting();
    PipeFeeder feeder(flood_bytes());
    std::atomic<bool> done{false};
    std::thread reader([&app, &done, output = feeder.take_read_end()]() mutable {
      app.read_only(std::move(output));
      done.store(true);
    });
    // This thread is the main thread: it delivers the events and runs the
    // calls between them, as the loop would.
    std::vector<std::uint64_t> nanoseconds;
    for (int i = 0; i < 256; ++i) {
      // Delivery happens outside the measured span, so a sample covers the call itself, including
      // any wait for locks that the reader's thread holds, but not the events delivered in
      // between.
      app.pump();
      const auto start = std::chrono::steady_clock::now();
      app.status();
      nanoseconds.push_back(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
    }
    while (!done.load()) app.pump();
    // The pumping goes on until done is set. Joining straight after the 256 calls could hang, with
    // the reader waiting for room that only this thread makes.
    reader.join();
    // The wall time of the pass is ignored. The benchmark is registered with UseManualTime, which
    // takes seconds, hence the factor from nanoseconds.
    state.SetIterationTime(static_cast<double>(percentile(nanoseconds, p)) * 1e-9);
  }
}

// --- The flood with a slow page ---

constexpr std::size_t kLongFloodEvents = 1'000'000;
// The page takes a pause this long after every kSlowPageEvery events: about
// 100,000 events a second, fewer than the connector writes.
constexpr auto kSlowPagePause = std::chrono::milliseconds(1);
// The 1,000,000 messages bring 10,000 pauses of 1 ms, so the flood lasts at least ten seconds,
// whatever the speed of the reader.
constexpr std::size_t kSlowPageEvery = 100;
// Between two calls of the prober.
constexpr auto kProbeInterval = std::chrono::milliseconds(5);

// Writes the HELLO and kLongFloodEvents messages into a pipe, made as it
// goes (the whole flood would be about a gigabyte), and closes it.
class FloodWriter {
 public:
  FloodWriter() {
    int fds[2];
    require(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
    read_end_.reset(fds[0]);
    thread_ = std::thread([write_end = platform::UniqueFd(fds[1])] {
      std::string chunk(kHelloLine);
      chunk += '\n';
      // Runs one turn past the last message. That turn adds nothing and only writes what is left
      // in the chunk.
      for (std::size_t n = 0; n <= kLongFloodEvents; ++n) {
        if (n < kLongFloodEvents) chunk += message_line(n);
        // Gathers lines until the chunk holds 64 KiB, so there is about one write per sixty-odd
        // messages and memory stays small. On the final turn the second condition is false and the
        // rest goes out at any size.
        if (chunk.size() < 65536 && n < kLongFloodEvents) continue;
        std::string_view rest = chunk;
        while (!rest.empty()) {
          const ssize_t put = ::write(write_end.get(), rest.data(), rest.size());
          if (put < 0 && errno == EINTR) continue;
          if (put <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(put));
        }
        chunk.clear();
      }
    });
  }
  // As with PipeFeeder, the read end must be drained or closed elsewhere before this join can
  // finish.
  ~FloodWriter() { thread_.join(); }
  FloodWriter(const FloodWriter&) = delete;
  FloodWriter& operator=(const FloodWriter&) = delete;

  platform::UniqueFd take_read_end() { return std::move(read_end_); }

 private:
  platform::UniqueFd read_end_;
  std::thread thread_;
};

// One call as a page makes it: queued for the main thread, its answer
// awaited; the time until the answer, in nanoseconds.
std::uint64_t timed_call(framework::App& app, const char* command) {
  // Shared with the responder, so the promise still exists if an answer arrives after this
  // function has given up waiting.
  auto answered = std::make_shared<std::promise<bool>>();
  auto answer = answered->get_future();
  // Taken before the call is queued, so the result includes the wait behind events that the main
  // thread has yet to deliver.
  const auto start = std::chrono::steady_clock::now();
  app.post_ipc(framework::IpcCall{command, nlohmann::json::object(), "main", "main",
                                  framework::CallOrigin::local_page(),
                                  framework::Responder([answered](framework::Answer given) {
                                    answered->set_value(given.ok);
                                  })});
  // Must run on a thread other than the main one: this wait would otherwise block the loop that
  // produces the answer. The limit turns a call that is never answered into a failure and not a
  // hang.
  require(answer.wait_for(std::chrono::minutes(2)) == std::future_status::ready,
          "a call was never answered");
  require(answer.get(), "a call failed");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace

// Sends a million messages to a page that handles them more slowly than they are written, and
// reports memory growth and call latency. Four threads take part: the writer fills the pipe, the
// reader turns lines into events, the main thread delivers them and answers calls, and the prober
// makes those calls.
bool run_flood_probe() {
  testing::TempDir dir;
  framework::CommandTable table;
  table.add("whatsapp_status", framework::CommandKind::Sync, whatsapp::whatsapp_status);
  table.add("host_arch", framework::CommandKind::Sync, app::host_arch);
  std::size_t seen = 0;
  framework::Builder builder;
  builder.invoke_handler(table.handler())
      .backend(std::make_unique<framework::HeadlessBackend>(
          [&seen](const framework::HeadlessBackend::Record& record) {
            // The back end records other things than events; only events count towards the pauses
            // and the printed total.
            if (record.kind != framework::HeadlessBackend::RecordKind::Event) return;
            // Sleeping inside the observer holds up the delivery itself, which is how the slow
            // page is imitated.
            if (++seen % kSlowPageEvery == 0) std::this_thread::sleep_for(kSlowPagePause);
          },
          framework::HeadlessBackend::Keeping::None))
      .paths(framework::PathResolver::Overrides{dir / "app-data", std::nullopt, std::nullopt});
  framework::FrameworkContext context;
  framework::WindowSettings main;
  main.label = "main";
  context.windows.push_back(main);
  auto app = builder.build(std::move(context));
  auto bridge = std::make_shared<WhatsAppBridgeState>();
  app->handle().manage(std::make_unique<whatsapp::WhatsAppBridgeRegistration>(
      whatsapp::WhatsAppBridgeRegistration{bridge}));
  auto host = std::make_shared<const whatsapp::AppBridgeHost>(app->handle());
  app->start();
  {
    whatsapp::BridgeLock writer(bridge->writer);
    whatsapp::BridgeLock state(bridge->state);
    bridge->run = whatsapp::BridgeRunState{};
    bridge->run.generation = kGeneration;
    bridge->run.process_state = whatsapp::ProcessState::Starting;
    bridge->run.reader_outcome = whatsapp::ConnectorReaderOutcome::running();
  }

  // Measured once the application stands and before any flood thread starts, so the growth covers
  // the flood and not the set-up.
  reset_peak_rss();
  const std::size_t before = current_rss();
  FloodWriter writer;
  std::atomic<bool> done{false};
  // Captures the locals by reference, which holds because the thread is joined before they go out
  // of scope. The read end is moved in, and the lambda is mutable so that it can be moved on.
  std::thread reader([&, output = writer.take_read_end()]() mutable {
    auto ended = whatsapp::read_connector_events(bridge, kGeneration, std::move(output), host);
    require(!ended && ended.error() == whatsapp::kOffline, "flood did not end at its end");
    done.store(true);
  });
  // Only the prober writes to these two, and they are read after it has been joined, so they need
  // no lock.
  std::vector<std::uint64_t> status;
  std::vector<std::uint64_t> arch;
  std::thread prober([&] {
    while (!done.load()) {
      // The calls go one after the other, the second queued only when the first is answered.
      // host_arch serves for comparison: it waits in the same queue but is a different command.
      status.push_back(timed_call(*app, "whatsapp_status"));
      arch.push_back(timed_call(*app, "host_arch"));
      std::this_thread::sleep_for(kProbeInterval);
    }
    // The prober and not the reader ends the loop. Its last calls can be answered only while the
    // loop runs, so an exit as soon as the reader was done could leave one waiting.
    app->handle().exit(0);
  });
  const auto started = std::chrono::steady_clock::now();
  app->run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The loop has returned, so the prober has made its last call, and it stops only after the
  // reader set done. Both joins are therefore short.
  prober.join();
  reader.join();
  // Read after both joins, so the peak covers the whole flood up to its last event.
  const std::size_t peak = peak_rss();
  std::uint64_t emitted = 0;
  {
    whatsapp::BridgeLock state(bridge->state);
    emitted = bridge->run.last_emitted_sequence;
  }
  // The count proves that the slow page lost nothing: 1,000,000 messages and the HELLO make
  // 1,000,001.
  require(emitted == kLongFloodEvents + 1, "flood not emitted whole");
  std::printf(
      "flood_rss_growth %zu status_p99_ns %llu arch_p99_ns %llu events %zu seconds %.1f "
      "calls %zu status_p50_ns %llu\n",
      peak > before ? peak - before : 0, static_cast<unsigned long long>(percentile(status, 0.99)),
      static_cast<unsigned long long>(percentile(arch, 0.99)), seen, seconds,
      status.size() + arch.size(), static_cast<unsigned long long>(percentile(status, 0.50)));
  return true;
}

void register_whatsapp_benchmarks(Registry& registry) {
  benchmark::RegisterBenchmark("whatsapp_events/reader_tail_emit", [](benchmark::State& state) {
    // Per 4,096 events: the CPU time and voluntary context switches of all
    // threads (the wake-ups of the main thread among them).
    const ProcessUsage usage;
    for (auto _ : state) {
      state.PauseTiming();
      // Building and destroying the application are kept out of the time. Starting the feeder's
      // thread and joining it are inside, as they are in the floor below.
      auto app = std::make_unique<BridgeApp>();
      app->preset_starting();
      state.ResumeTiming();
      {
        PipeFeeder feeder(flood_bytes());
        app->read_flood(feeder.take_read_end());
      }
      state.PauseTiming();
      app.reset();  // the delivered events and the records go with it
      state.ResumeTiming();
    }
    usage.report(state);
    // Counts the messages only. The HELLO is processed as well but left out, in the floor too, so
    // the two rates compare.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFloodEvents));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("whatsapp_events/split_and_parse", [](benchmark::State& state) {
    // The depth limit, the chunk size and the reserved line length come from the connector's own
    // constants, so the floor reads and parses under the same limits.
    const json::ReadOptions options{.max_depth = whatsapp::kConnectorLineMaxDepth,
                                    .reject_duplicate_top_level_keys = true};
    std::vector<char> chunk(whatsapp::kConnectorReadChunkBytes);
    std::string line;
    line.reserve(whatsapp::kMaxConnectorFrameBytes);
    for (auto _ : state) {
      PipeFeeder feeder(flood_bytes());
      // Declared after the feeder and so closed before it: if a check below fails early, the
      // writer is not left blocked while the feeder's destructor joins it.
      const platform::UniqueFd output = feeder.take_read_end();
      std::size_t parsed = 0;
      for (;;) {
        const ssize_t got = ::read(output.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const char* at = chunk.data();
        const char* end = at + got;
        while (at < end) {
          // A chunk can end in the middle of a line. Without a line feed the remainder stays in
          // line and the next read continues it: "ab\ncd" followed by "e\n" gives "ab" and then
          // "cde".
          const auto* lf =
              static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
          line.append(at, lf != nullptr ? lf : end);
          if (lf == nullptr) break;
          auto value = json::read_json(line, options);
          require(value.has_value(), "flood line does not parse");
          benchmark::DoNotOptimize(value);
          ++parsed;
          // Clearing keeps the reserved capacity, so later lines do not allocate for the buffer
          // again.
          line.clear();
          at = lf + 1;
        }
      }
      // A line counts only when its line feed was found, so a flood cut short fails here: 4,097
      // lines are expected, the HELLO among them.
      require(parsed == kFloodEvents + 1, "flood not parsed whole");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFloodEvents));
  })->Unit(benchmark::kMillisecond);
  registry.rows.push_back(
      {"connector events per second: ~1 KB MESSAGE_UPSERTED (1 in 8 with media) from a pipe "
       "through the reader, the tail and the emission to \"main\"",
       "the same bytes read in 8 KiB chunks, split at line feeds, each line read as JSON",
       "whatsapp_events/reader_tail_emit", "whatsapp_events/split_and_parse", 0.5, true,
       static_cast<double>(kFloodEvents)});

  // One application serves both idle benchmarks, built by whichever runs first, before its timed
  // loop. No run is preset in it, so the bridge keeps its initial state.
  auto idle = std::make_shared<std::unique_ptr<BridgeApp>>();
  registry.teardowns.push_back([idle] { idle->reset(); });
  benchmark::RegisterBenchmark("whatsapp_status/idle", [idle](benchmark::State& state) {
    if (!*idle) *idle = std::make_unique<BridgeApp>();
    for (auto _ : state) (*idle)->status();
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("whatsapp_status/session_lookup", [idle](benchmark::State& state) {
    if (!*idle) *idle = std::make_unique<BridgeApp>();
    for (auto _ : state) {
      // Calls the lookup directly with the application's host, without the command table or the
      // invocation, so the difference from the idle row is the cost of going through those and of
      // the rest of the command.
      auto found = whatsapp::has_stored_whatsapp_session((*idle)->host());
      require(found.has_value(), "session lookup failed");
      benchmark::DoNotOptimize(found);
    }
  })->Unit(benchmark::kMicrosecond);
  registry.rows.push_back({"whatsapp_status through the command driver, idle",
                           "has_stored_whatsapp_session alone", "whatsapp_status/idle",
                           "whatsapp_status/session_lookup", 1.5, false});

  // Each percentile runs floods of its own, three passes with 256 calls in each, and the reported
  // time is the mean of the three percentiles.
  benchmark::RegisterBenchmark("whatsapp_status/flood_p50",
                               [](benchmark::State& state) { status_under_flood(state, 0.50); })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("whatsapp_status/flood_p99",
                               [](benchmark::State& state) { status_under_flood(state, 0.99); })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMicrosecond);
  Comparison latency{"whatsapp_status while the reader floods events: p50 (operation column)",
                     "p99 (floor column)", "whatsapp_status/flood_p50",
                     "whatsapp_status/flood_p99"};
  // The two columns hold percentiles of the same command and not an operation beside its floor, so
  // their ratio has no goal to meet.
  latency.report_only = true;
  registry.rows.push_back(latency);
}

}  // namespace vk::bench
