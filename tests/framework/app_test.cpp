// The framework stand-in as the application sees it: the order of a run, the
// IPC path with its access layer, events and scripts that only queue, and the
// ways a run ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/builtin_commands.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/invoke.hpp"
#include "framework/main_lanes.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::framework {
namespace {

using Record = HeadlessBackend::Record;
using RecordKind = HeadlessBackend::RecordKind;

// A log shared by plugins, the setup hook and the run callback.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::move(line));
  }
};

std::string_view kind_name(RunEventKind kind) {
  switch (kind) {
    case RunEventKind::Ready:
      return "Ready";
    case RunEventKind::ExitRequested:
      return "ExitRequested";
    case RunEventKind::Exit:
      return "Exit";
  }
  return "?";
}

class LoggingPlugin final : public Plugin {
 public:
  LoggingPlugin(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  Expected<void, std::string> initialize(const AppHandle&, const nlohmann::json&) override {
    log_.add(name_ + " initialize");
    return {};
  }
  void on_event(const AppHandle&, const RunEvent& event) override {
    log_.add(name_ + " " + std::string(kind_name(event.kind)));
  }
  void cleanup(const AppHandle&) override { log_.add(name_ + " cleanup"); }
  bool handle(Invocation& invocation) override {
    if (invocation.command() != "ping") return false;
    std::move(invocation.responder()).resolve("\"pong\"");
    return true;
  }

 private:
  std::string name_;
  Log& log_;
};

WindowSettings window(std::string label) {
  WindowSettings settings;
  settings.label = std::move(label);
  return settings;
}

struct Built {
  std::unique_ptr<App> app;
  HeadlessBackend* backend;
};

Built build(Builder builder, std::vector<WindowSettings> windows, Log* log = nullptr,
            AccessHook access = {}) {
  auto backend = std::make_unique<HeadlessBackend>([log](const Record& record) {
    if (log != nullptr && record.kind == RecordKind::Created) log->add("window " + record.label);
  });
  HeadlessBackend* raw = backend.get();
  builder.backend(std::move(backend));
  FrameworkContext context;
  context.windows = std::move(windows);
  context.access = std::move(access);
  return Built{builder.build(std::move(context)), raw};
}

// A back end whose own threads the end leaves running: it is asked once its
// windows are gone, with the runtime's shutdown bound, and what it left is
// counted with the runtime's abandoned threads, so the process ends without
// exit-time clean-up.
class ThreadsLeftBackend final : public WindowBackend {
 public:
  ThreadsLeftBackend(std::size_t left, std::optional<std::chrono::milliseconds>& asked)
      : left_(left), asked_(asked) {}
  void attach(BackendHost& host) override { inner_.attach(host); }
  bool post(UniqueFunction<void()> task) override { return inner_.post(std::move(task)); }
  void run() override { inner_.run(); }
  void quit() override { inner_.quit(); }
  void run_pending() override { inner_.run_pending(); }
  Expected<std::unique_ptr<BackendWindow>, std::string> create_window(
      const WindowSettings& settings) override {
    return inner_.create_window(settings);
  }
  std::size_t end_threads(std::chrono::milliseconds bound) override {
    EXPECT_FALSE(asked_.has_value());
    asked_ = bound;
    return left_;
  }

 private:
  HeadlessBackend inner_;
  const std::size_t left_;
  std::optional<std::chrono::milliseconds>& asked_;
};

TEST(FrameworkRun, TheBackEndsThreadsLeftRunningCountWithTheRuntimes) {
  for (const std::size_t left : {std::size_t{0}, std::size_t{2}}) {
    std::optional<std::chrono::milliseconds> asked;
    Builder builder;
    Runtime::Limits limits = Runtime::default_limits();
    limits.shutdown_bound = std::chrono::milliseconds(321);
    builder.runtime_limits(std::move(limits))
        .backend(std::make_unique<ThreadsLeftBackend>(left, asked));
    auto app = builder.build(FrameworkContext{});
    const AppHandle handle = app->handle();
    app.reset();
    EXPECT_EQ(asked, std::chrono::milliseconds(321));
    EXPECT_EQ(handle.runtime().abandoned_threads(), left);
  }
}

TEST(FrameworkRun, ReadyAndExitReachPluginsBeforeTheCallbackInTheirOrder) {
  Log log;
  Builder builder;
  builder.plugin(std::make_unique<LoggingPlugin>("first", log))
      .plugin(std::make_unique<LoggingPlugin>("second", log))
      .setup([&log](const AppHandle& app) -> Expected<void, std::string> {
        log.add(app.get_webview_window("main") ? "setup sees main" : "setup without main");
        return {};
      });
  auto built = build(std::move(builder), {window("main")}, &log);
  log.add("built");
  const auto outcome = built.app->run([&log](const AppHandle& app, const RunEvent& event) {
    log.add("callback " + std::string(kind_name(event.kind)));
    if (event.kind == RunEventKind::Ready) app.get_webview_window("main")->close();
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(outcome.restart);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "first initialize", "second initialize", "built", "window main", "setup sees main",
                "first Ready", "second Ready", "callback Ready", "first ExitRequested",
                "second ExitRequested", "callback ExitRequested", "first Exit", "second Exit",
                "callback Exit", "first cleanup", "second cleanup"}));
  // Once the run has ended nothing can be queued any more.
  EXPECT_FALSE(built.app->handle().emit("late", "null"));
  EXPECT_FALSE(built.app->handle().get_webview_window("main").has_value());
}

TEST(FrameworkRun, ExitAndRestartEndTheLoopWithTheirOutcome) {
  for (const bool restart : {false, true}) {
    Log log;
    Builder builder;
    builder.plugin(std::make_unique<LoggingPlugin>("p", log));
    auto built = build(std::move(builder), {window("main"), window("call-1")});
    const auto outcome = built.app->run([restart](const AppHandle& app, const RunEvent& event) {
      if (event.kind != RunEventKind::Ready) return;
      if (restart) {
        app.restart();
      } else {
        app.exit(3);
      }
    });
    EXPECT_EQ(outcome.exit_code, restart ? 0 : 3);
    EXPECT_EQ(outcome.restart, restart);
    EXPECT_EQ(log.lines.back(), "p cleanup");
  }
}

TEST(FrameworkRun, ClosingOneOfTwoWindowsKeepsTheRunGoing) {
  auto built = build(Builder(), {window("main"), window("call-1")});
  std::vector<std::string> seen;
  const auto outcome = built.app->run([&seen](const AppHandle& app, const RunEvent& event) {
    seen.emplace_back(kind_name(event.kind));
    if (event.kind != RunEventKind::Ready) return;
    app.get_webview_window("call-1")->close();
    // Two rounds of the queue later the back end has reported the close.
    app.run_on_main_thread([app, &seen] {
      app.run_on_main_thread([app, &seen] {
        seen.emplace_back(app.get_webview_window("call-1") ? "call-1 open" : "call-1 gone");
        seen.emplace_back(app.get_webview_window("main") ? "main open" : "main gone");
        app.get_webview_window("main")->close();
      });
    });
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"Ready", "call-1 gone", "main open", "ExitRequested",
                                            "Exit"}));
}

// Answers every call to "probe" with the calling window's label.
CommandTable probe_table() {
  CommandTable table;
  table.add("spatial_repository_status", CommandKind::Sync, [](Invocation invocation) {
    const std::string label = invocation.window_label().value_or("none");
    std::move(invocation.responder()).resolve("\"" + label + "\"");
  });
  return table;
}

Expected<std::string, std::string> call(App& app, std::string command,
                                        std::optional<std::string> label, CallOrigin origin) {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  app.dispatch_ipc(
      IpcCall{std::move(command), nlohmann::json::object(), label, label, std::move(origin),
              Responder([&answered](Answer given) { answered.set_value(std::move(given)); })});
  Answer got = vk::testing::get_within(std::move(answer), "a call's answer");
  if (got.ok) return got.json;
  return unexpected(got.json);
}

TEST(FrameworkIpc, TheDefaultAccessLayerAdmitsApplicationCommandsFromLocalPagesOnly) {
  Log log;
  const CommandTable table = probe_table();
  Builder builder;
  builder.invoke_handler(table.handler()).plugin(std::make_unique<LoggingPlugin>("window", log));
  auto built = build(std::move(builder), {window("main")});
  App& app = *built.app;

  EXPECT_EQ(call(app, "spatial_repository_status", "main", CallOrigin::local_page()), R"("main")");
  EXPECT_EQ(call(app, "spatial_repository_status", "call-1", CallOrigin::local_page()),
            R"("call-1")");
  EXPECT_EQ(
      call(app, "spatial_repository_status", "main", CallOrigin::remote("https://evil.example/")),
      unexpected(std::string(R"("Command spatial_repository_status not allowed by ACL")")));
  // The name comes back exactly as it was sent.
  for (const std::string name : {"Spatial_repository_status", "spatial_repository_status ",
                                 "spatial_repository_statu", "x\"y"}) {
    auto answer = call(app, name, "main", CallOrigin::local_page());
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), nlohmann::json("Command " + name + " not found").dump());
  }
  // Plugin commands need a grant; the default layer grants none.
  EXPECT_EQ(call(app, "plugin:window|ping", "main", CallOrigin::local_page()),
            unexpected(std::string(R"("Command plugin:window|ping not allowed by ACL")")));
}

// A call hands what it brought from its page to its release (the back end
// frees it off the main thread) once the main thread is done with it,
// whether it was refused or answered at once by a main-thread command.
// The refusal quotes a long name only in part, and a back end that refuses a
// name longer than any command's where it reads the call gives the same
// refusal as the access layer and the router.
TEST(FrameworkIpc, ACallHandsWhatItBroughtToItsRelease) {
  const CommandTable table = probe_table();
  Builder builder;
  builder.invoke_handler(table.handler());
  auto built = build(std::move(builder), {window("main")});
  App& app = *built.app;
  const std::string long_name(kMaxCommandNameBytes + 1, 'x');
  // The cut falls inside "é": the whole character goes.
  const std::string accented = std::string(kMaxCommandNameBytes - 1, 'a') + "\xC3\xA9";
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string command;
    CallOrigin origin;
    Expected<std::string, std::string> answer;
  } cases[] = {
      {"spatial_repository_status", CallOrigin::local_page(), R"("main")"},
      {"spatial_repository_status", CallOrigin::remote("http://127.0.0.1:9/"),
       unexpected(std::string(R"("Command spatial_repository_status not allowed by ACL")"))},
      {"nope", CallOrigin::local_page(), unexpected(std::string(R"("Command nope not found")"))},
      {std::string(kMaxCommandNameBytes, 'x'), CallOrigin::local_page(),
       unexpected(nlohmann::json("Command " + std::string(kMaxCommandNameBytes, 'x') + " not found")
                      .dump())},
      {long_name, CallOrigin::local_page(),
       unexpected(nlohmann::json("Command " + long_name.substr(0, kMaxCommandNameBytes) + ellipsis +
                                 " not found")
                      .dump())},
      {long_name, CallOrigin::remote("http://127.0.0.1:9/"),
       unexpected(nlohmann::json("Command " + long_name.substr(0, kMaxCommandNameBytes) + ellipsis +
                                 " not allowed by ACL")
                      .dump())},
      {"plugin:" + long_name, CallOrigin::local_page(),
       unexpected(nlohmann::json("Command plugin:" + long_name.substr(0, kMaxCommandNameBytes - 7) +
                                 ellipsis + " not allowed by ACL")
                      .dump())},
      {accented, CallOrigin::local_page(),
       unexpected(nlohmann::json("Command " + accented.substr(0, kMaxCommandNameBytes - 1) +
                                 ellipsis + " not found")
                      .dump())},
  };
  // More than a few values: a few are freed where they are.
  nlohmann::json args = {{"values", {0, 1, {{"k", 2}}}}};
  args["more"] = nlohmann::json(std::vector<int>(1000, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 80));
    std::promise<Answer> answered;
    auto answer = answered.get_future();
    std::optional<nlohmann::json> released;
    json::RepeatedKeys keys;
    keys.push_back(json::RepeatedKey{"/values/2", "k"});
    app.dispatch_ipc(
        IpcCall{c.command, args, "main", "main", c.origin,
                Responder([&answered](Answer given) { answered.set_value(std::move(given)); }),
                keys, [&released](Arguments given, json::RepeatedKeys given_keys) {
                  EXPECT_EQ(given_keys.size(), 1U);
                  released = std::get<nlohmann::json>(std::move(given));
                }});
    Answer got = vk::testing::get_within(std::move(answer), "a call's answer");
    const Expected<std::string, std::string> answer_text =
        got.ok ? Expected<std::string, std::string>(got.json) : unexpected(got.json);
    EXPECT_EQ(answer_text, c.answer);
    EXPECT_EQ(released, args);
    if (c.command.size() > kMaxCommandNameBytes) {
      EXPECT_EQ(nlohmann::json(unknown_command_refusal(c.command, c.origin)).dump(),
                c.answer.error());
    }
  }
}

TEST(FrameworkIpc, AnAdmittedPluginCallReachesItsPluginWithTheScopeIds) {
  Log log;
  const CommandTable table = probe_table();
  Builder builder;
  builder.invoke_handler(table.handler()).plugin(std::make_unique<LoggingPlugin>("window", log));
  std::vector<std::string> asked;
  auto built = build(std::move(builder), {window("main")}, nullptr,
                     [&asked](const AccessRequest& request) -> AccessDecision {
                       asked.emplace_back(request.command);
                       return std::vector<std::uint64_t>{7};
                     });
  App& app = *built.app;
  EXPECT_EQ(call(app, "plugin:window|ping", "main", CallOrigin::local_page()), R"("pong")");
  // Admitted, but no plugin takes it: the full key comes back.
  EXPECT_EQ(call(app, "plugin:window|pong", "main", CallOrigin::local_page()),
            unexpected(std::string(R"("Command plugin:window|pong not found")")));
  EXPECT_EQ(call(app, "plugin:nope|x", "main", CallOrigin::local_page()),
            unexpected(std::string(R"("Command plugin:nope|x not found")")));
  EXPECT_EQ(asked, (std::vector<std::string>{"plugin:window|ping", "plugin:window|pong",
                                             "plugin:nope|x"}));
}

// While the main thread sits in a synchronous command, worker threads emit
// and evaluate; nothing they do waits for it, and once it is free everything
// arrives, in each sender's order.
TEST(FrameworkEvents, EmitsFromWorkersWhileTheMainThreadIsBusyAllArriveInOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  std::mutex mutex;
  std::condition_variable done;
  int finished = 0;
  CommandTable table;
  table.add("block", CommandKind::Sync, [&](Invocation invocation) {
    const AppHandle app = invocation.app();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, app, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string payload =
              "{\"sender\":" + std::to_string(t) + ",\"n\":" + std::to_string(i) + "}";
          EXPECT_TRUE(i % 2 == 0 ? app.emit("tick", payload)
                                 : app.emit_to("main", "tick", payload));
        }
        EXPECT_TRUE(app.get_webview_window("main")->eval("sender " + std::to_string(t)));
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        done.notify_all();
      });
    }
    {
      // The senders never wait for this thread, so they all finish while it
      // is still blocked here; the bound is for a hang only.
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(
          done.wait_for(lock, std::chrono::minutes(2), [&] { return finished == kThreads; }));
    }
    for (auto& sender : senders) vk::testing::join_within(sender, "the sender thread");
    std::move(invocation.responder()).resolve("null");
    app.get_webview_window("main")->close();
    app.get_webview_window("call-1")->close();
  });
  Builder builder;
  builder.invoke_handler(table.handler());
  auto built = build(std::move(builder), {window("main"), window("call-1")});
  std::atomic<int> native_heard{0};
  built.app->handle().listen(
      "tick", [&native_heard](std::string_view, std::string_view) { ++native_heard; });
  built.app->run([](const AppHandle& app, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) {
      app.ipc(IpcCall{"block", nlohmann::json::object(), "main", "main", CallOrigin::local_page(),
                      Responder([](Answer) {})});
    }
  });

  std::map<int, int> next_main;
  int main_events = 0;
  int call_events = 0;
  int scripts = 0;
  for (const Record& record : built.backend->records()) {
    if (record.kind == RecordKind::Eval) ++scripts;
    if (record.kind != RecordKind::Event) continue;
    auto payload = nlohmann::json::parse(record.payload);
    const int sender = payload["sender"];
    const int n = payload["n"];
    if (record.label == "call-1") {
      ++call_events;
      EXPECT_EQ(n % 2, 0) << "an emit_to(\"main\") reached call-1";
      continue;
    }
    ++main_events;
    EXPECT_EQ(n, next_main[sender]) << "sender " << sender << " out of order";
    next_main[sender] = n + 1;
  }
  EXPECT_EQ(main_events, kThreads * kPerThread);
  EXPECT_EQ(call_events, kThreads * kPerThread / 2 + kThreads / 2);
  EXPECT_EQ(scripts, kThreads);
  EXPECT_EQ(native_heard.load(), kThreads * kPerThread);
}

// --- Calls, events and the room between them ---

// An application with the window "main" started, no loop running; the test's
// thread pumps the main-thread queue. `probe` answers with the number of
// events the window had received when it ran.
struct Lanes {
  std::atomic<int> delivered{0};
  std::vector<std::string> order;  // main thread only
  CommandTable table;
  std::unique_ptr<App> app;

  Lanes() {
    table.add("probe", CommandKind::Sync, [this](Invocation invocation) {
      order.push_back("call at " + std::to_string(delivered.load()));
      std::move(invocation.responder()).resolve(std::to_string(delivered.load()));
    });
    Builder builder;
    builder.invoke_handler(table.handler());
    builder.backend(std::make_unique<HeadlessBackend>([this](const Record& record) {
      if (record.kind == RecordKind::Event) ++delivered;
    }));
    FrameworkContext context;
    context.windows = {window("main")};
    app = builder.build(std::move(context));
    app->start();
  }
  void call_probe() {
    app->post_ipc(IpcCall{"probe", nlohmann::json::object(), "main", "main",
                          CallOrigin::local_page(), Responder([](Answer) {})});
  }
  void emit(int count) {
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(app->handle().emit_to("main", "tick", std::to_string(i)));
    }
  }
};

// A call overtakes the events queued before it, never the tasks: it runs as
// soon as the tasks queued before it have, whatever number of events waits.
TEST(FrameworkLanes, ACallWaitsForEarlierTasksButNeverForEvents) {
  Lanes lanes;
  const AppHandle handle = lanes.app->handle();
  lanes.emit(100);
  handle.run_on_main_thread(
      [&lanes] { lanes.order.push_back("task at " + std::to_string(lanes.delivered.load())); });
  lanes.emit(5000);
  lanes.call_probe();
  lanes.app->run_pending();
  EXPECT_EQ(lanes.order, (std::vector<std::string>{"task at 100", "call at 100"}));
  EXPECT_EQ(lanes.delivered.load(), 5100);
  // The events themselves arrived whole and in order.
  int next = 0;
  for (const Record& record : vk::testing::headless(*lanes.app).records("main")) {
    if (record.kind != RecordKind::Event) continue;
    EXPECT_EQ(record.payload, std::to_string(next < 100 ? next : next - 100)) << next;
    ++next;
  }
  EXPECT_EQ(next, 5100);
}

// The room a producer waits for: by events and by bytes not yet delivered;
// delivery makes room again; once the exit has begun nothing is held back,
// events are dropped and the exit token is requested.
TEST(FrameworkLanes, AProducerIsHeldBackUntilEventsAreDeliveredButNeverAtExit) {
  struct Case {
    const char* name;
    int events;
    std::size_t payload_bytes;
  };
  const Case cases[] = {{"by count", 1024, 1}, {"by bytes", 1, 4 * 1024 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    const AppHandle handle = lanes.app->handle();
    EXPECT_TRUE(handle.wait_for_event_room(std::chrono::milliseconds(0)));
    for (int i = 0; i < c.events; ++i) {
      EXPECT_TRUE(handle.emit_to("main", "tick", std::string(c.payload_bytes, '1')));
    }
    // Nobody pumps: the bound passes without room.
    EXPECT_FALSE(handle.wait_for_event_room(std::chrono::milliseconds(20)));
    lanes.app->run_pending();
    EXPECT_TRUE(handle.wait_for_event_room(std::chrono::milliseconds(0)));
    EXPECT_EQ(lanes.delivered.load(), c.events);

    lanes.emit(2000);
    EXPECT_FALSE(handle.exit_token().stop_requested());
    handle.exit(0);
    // The exit task comes after the events queued before it.
    lanes.app->run_pending();
    ASSERT_TRUE(lanes.app->outcome().has_value());
    EXPECT_TRUE(handle.exit_token().stop_requested());
    EXPECT_TRUE(handle.wait_for_event_room(std::chrono::milliseconds(0)));
    EXPECT_EQ(lanes.delivered.load(), c.events + 2000);
  }
}

// An event taken by the ticket still counts until it is delivered: the
// producers stay held back until then, and the events' ticket is not asked
// to run again for it.
TEST(FrameworkLanes, AnEventTakenCountsUntilItIsDelivered) {
  MainLanes lanes(MainLanes::Limits{2, 1 << 20, 64, 256 * 1024});
  EXPECT_TRUE(lanes.push_event(MainLanes::Event{std::nullopt, "tick", "1"}));
  EXPECT_FALSE(lanes.push_event(MainLanes::Event{"main", "tick", "22"}));
  EXPECT_FALSE(lanes.has_room());
  std::vector<MainLanes::Event> batch = lanes.take_event_batch();
  ASSERT_EQ(batch.size(), 2U);
  // Nothing is queued: the ticket is not due again.
  EXPECT_FALSE(lanes.events_done());
  EXPECT_FALSE(lanes.has_room());
  lanes.delivered(MainLanes::weight(batch[1]));
  EXPECT_EQ(lanes.held().events, 1U);
  EXPECT_EQ(lanes.held().bytes, MainLanes::weight(batch[0]));
  lanes.delivered(MainLanes::weight(batch[0]));
  EXPECT_EQ(lanes.held().events, 0U);
  EXPECT_EQ(lanes.held().bytes, 0U);
  EXPECT_TRUE(lanes.has_room());
}

// Events queued to wake the main thread later keep their places and their
// weight: the main thread is asked to run nothing for them until a producer
// wakes it (an emission with Now, wake_for_events), until it runs other work
// queued after them, or until a producer has to wait for room; then they all
// arrive, in order, and the lane works as before.
TEST(FrameworkLanes, EventsQueuedToWakeLaterArriveInOrderOnceTheMainThreadIsWoken) {
  struct Case {
    const char* name;
    int later;  // events emitted with EventWake::Later first
    std::function<void(Lanes&)> wake;
    int delivered;
  };
  const Case cases[] = {
      {"an emission with Now", 3,
       [](Lanes& lanes) { EXPECT_TRUE(lanes.app->handle().emit_to("main", "tick", "3")); }, 4},
      {"wake_for_events", 3, [](Lanes& lanes) { lanes.app->handle().wake_for_events(); }, 3},
      {"a task queued after them", 3,
       [](Lanes& lanes) {
         lanes.app->handle().run_on_main_thread([&lanes] {
           lanes.order.push_back("task at " + std::to_string(lanes.delivered.load()));
         });
       },
       3},
      {"a producer waiting for room", 1024,
       [](Lanes& lanes) {
         EXPECT_FALSE(lanes.app->handle().wait_for_event_room(std::chrono::milliseconds(0)));
       },
       1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    const AppHandle handle = lanes.app->handle();
    for (int i = 0; i < c.later; ++i) {
      EXPECT_TRUE(handle.emit_to("main", "tick", std::to_string(i), EventWake::Later));
    }
    lanes.app->run_pending();
    EXPECT_EQ(lanes.delivered.load(), 0);
    c.wake(lanes);
    lanes.app->run_pending();
    EXPECT_EQ(lanes.delivered.load(), c.delivered);
    if (!lanes.order.empty()) {
      EXPECT_EQ(lanes.order, (std::vector<std::string>{"task at " + std::to_string(c.later)}));
    }
    EXPECT_TRUE(handle.wait_for_event_room(std::chrono::milliseconds(0)));
    // Nothing is left owed: one more event wakes the main thread as usual.
    EXPECT_TRUE(handle.emit_to("main", "tick", std::to_string(c.delivered)));
    lanes.app->run_pending();
    int next = 0;
    for (const Record& record : vk::testing::headless(*lanes.app).records("main")) {
      if (record.kind != RecordKind::Event) continue;
      EXPECT_EQ(record.payload, std::to_string(next)) << next;
      ++next;
    }
    EXPECT_EQ(next, c.delivered + 1);
  }
}

// Events queued once the exit sequence has begun reach nobody, and a
// producer waiting for room is released at once.
TEST(FrameworkLanes, TheExitSequenceReleasesAProducerAndDropsItsEvents) {
  Lanes lanes;
  const AppHandle handle = lanes.app->handle();
  // The back end's own close reports the window gone from the back end's
  // queue, not behind the events: the exit then begins with them all held.
  BackendWindow* main = nullptr;
  handle.get_webview_window("main")->with_native(
      [&main](NativeWebview& native) { main = dynamic_cast<BackendWindow*>(&native); });
  lanes.app->run_pending();
  ASSERT_NE(main, nullptr);

  // Emits whenever there is room, until the exit (bounded for a hang).
  std::atomic<bool> released{false};
  std::thread producer([&released, handle] {
    const auto deadline = std::chrono::steady_clock::now() + vk::testing::kHangBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!handle.wait_for_event_room(std::chrono::milliseconds(50))) continue;
      if (handle.exit_token().stop_requested()) {
        released.store(true);
        return;
      }
      (void)handle.emit_to("main", "tick", "0");
    }
  });
  ASSERT_TRUE(vk::testing::wait_until(
      [&] { return !handle.wait_for_event_room(std::chrono::milliseconds(0)); }));
  main->close();
  vk::testing::headless(*lanes.app).run_pending();
  ASSERT_TRUE(lanes.app->outcome().has_value());
  vk::testing::join_within(producer, "the producer thread");
  EXPECT_TRUE(released.load());
  EXPECT_LT(lanes.delivered.load(), 1024);
}

// A page's emits are written on its window's own lane: one window's emit
// that takes long holds up none of another window's, each window's run in
// the order its page made them, and a window's lane that goes with the
// window still runs the emits it took.
TEST(FrameworkPageEmits, OneWindowsEmitsNeverWaitBehindAnothers) {
  Runtime runtime;
  PageEmitLanes lanes;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&mutex, &ran](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(std::move(what));
  };
  auto noted = [&mutex, &ran] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  };
  lanes.lane("a")->run(runtime, [note, released] {
    (void)released.wait_for(vk::testing::kHangBound);
    note("a1");
  });
  lanes.lane("a")->run(runtime, [note] { note("a2"); });
  std::promise<void> done;
  lanes.lane("b")->run(runtime, [note] { note("b1"); });
  lanes.lane("b")->run(runtime, [note, &done] {
    note("b2");
    done.set_value();
  });
  vk::testing::get_within(done.get_future(), "window b's emits");
  EXPECT_EQ(noted(), (std::vector<std::string>{"b1", "b2"}));
  lanes.forget("a");
  // A later window of that label has a lane of its own.
  lanes.lane("a")->run(runtime, [note] { note("new a"); });
  ASSERT_TRUE(vk::testing::wait_until([&] { return noted().size() == 3; }));
  release.set_value();
  ASSERT_TRUE(vk::testing::wait_until([&] { return noted().size() == 5; }));
  EXPECT_EQ(noted(), (std::vector<std::string>{"b1", "b2", "new a", "a1", "a2"}));
}

TEST(FrameworkWindows, OperationsAndPermissionRequestsReachTheWindow) {
  auto built = build(Builder(), {window("main")});
  App& app = *built.app;
  app.start();
  const auto main = app.handle().get_webview_window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->unminimize());
  EXPECT_TRUE(main->show());
  EXPECT_TRUE(main->set_focus());
  EXPECT_TRUE(main->with_native([](NativeWebview& native) {
    native.add_permission_handler([](PermissionRequest& request) {
      if (request.kind() == PermissionKind::Camera) request.set_state(PermissionState::Allow);
    });
  }));
  auto camera = built.backend->request_permission("main", PermissionKind::Camera, "vk://x/");
  auto location = built.backend->request_permission("main", PermissionKind::Geolocation, "vk://x/");
  app.run_pending();
  EXPECT_EQ(vk::testing::get_within(std::move(camera), "the camera request"),
            PermissionState::Allow);
  EXPECT_EQ(vk::testing::get_within(std::move(location), "the location request"),
            PermissionState::Default);
  std::vector<RecordKind> kinds;
  for (const Record& record : built.backend->records("main")) kinds.push_back(record.kind);
  EXPECT_EQ(kinds, (std::vector<RecordKind>{RecordKind::Created, RecordKind::Unminimize,
                                            RecordKind::Show, RecordKind::Focus,
                                            RecordKind::Permission, RecordKind::Permission}));
  // A window that is gone makes later operations do nothing.
  EXPECT_TRUE(main->close());
  app.run_pending();
  app.run_pending();
  EXPECT_FALSE(app.handle().get_webview_window("main"));
  ASSERT_TRUE(app.outcome());
}

TEST(FrameworkBuild, APluginThatFailsToInitialiseFailsTheBuild) {
  class Failing final : public Plugin {
   public:
    std::string_view name() const override { return "failing"; }
    Expected<void, std::string> initialize(const AppHandle&, const nlohmann::json&) override {
      return unexpected(std::string("no way"));
    }
  };
  Builder builder;
  builder.plugin(std::make_unique<Failing>()).backend(std::make_unique<HeadlessBackend>());
  auto built = builder.try_build(FrameworkContext{});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "plugin `failing` failed: no way");
  EXPECT_DEATH(
      {
        Builder again;
        again.plugin(std::make_unique<Failing>()).backend(std::make_unique<HeadlessBackend>());
        (void)again.build(FrameworkContext{});
      },
      "error while building Velkor Orvane: plugin `failing` failed: no way");
}

TEST(FrameworkBuild, AFailingSetupHookIsFatalWithTheHooksMessage) {
  EXPECT_DEATH(
      {
        Builder builder;
        builder.setup([](const AppHandle&) -> Expected<void, std::string> {
          return unexpected(std::string("spatial repository initialization failed"));
        });
        auto built = build(std::move(builder), {window("main")});
        built.app->start();
      },
      "Failed to setup app: error encountered during setup hook: spatial repository "
      "initialization failed");
}

TEST(FrameworkPaths, ApplicationDataAndDocumentsFollowTheXdgRules) {
  vk::testing::TempDir home;
  const PathResolver resolver("com.velkor.orvane", {});
  {
    // The resolver reads the environment when asked; it is set around the
    // lookups only.
    using vk::testing::ScopedEnvironmentVariable;
    ScopedEnvironmentVariable home_variable("HOME", home.path().string());
    ScopedEnvironmentVariable data_home("XDG_DATA_HOME", std::nullopt);
    ScopedEnvironmentVariable config_home("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(resolver.app_data_dir(), home.path() / ".local/share/com.velkor.orvane");
    EXPECT_EQ(resolver.document_dir(), home.path() / "Documents");
    std::filesystem::create_directories(home.path() / "cfg");
    vk::testing::write_file(home.path() / "cfg" / "user-dirs.dirs",
                            "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    EXPECT_EQ(resolver.document_dir(), home.path() / "Papers");
    data_home.set("/data");
    EXPECT_EQ(resolver.app_data_dir(), std::filesystem::path("/data/com.velkor.orvane"));
    data_home.set("relative");
    home_variable.set("relative");
    EXPECT_FALSE(resolver.app_data_dir());
  }
  EXPECT_TRUE(resolver.resource_dir().has_value());
}

}  // namespace
}  // namespace vk::framework
