// The framework's own command groups and the standard plugins, reached through
// the IPC layer with an access hook that admits everything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/plugins/single_instance_plugin.hpp"
#include "framework/plugins/standard_plugins.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#ifndef _WIN32
#include <unistd.h>

#include "support/later_start.hpp"
#endif

namespace vk::framework {
namespace {

using Record = HeadlessBackend::Record;
using RecordKind = HeadlessBackend::RecordKind;

struct Fixture {
  std::unique_ptr<App> app;
  HeadlessBackend* backend = nullptr;
  std::vector<std::string> opened;
};

// `seen` hears the run's events.
std::unique_ptr<Fixture> make_fixture(RunCallback seen = {}) {
  auto fixture = std::make_unique<Fixture>();
  Fixture* raw = fixture.get();
  const OpenTarget opener = [raw](std::string_view target) -> Expected<void, std::string> {
    if (target == "https://fails.example/") return unexpected(std::string("opener failed"));
    raw->opened.emplace_back(target);
    return {};
  };
  auto backend = std::make_unique<HeadlessBackend>();
  fixture->backend = backend.get();
  Builder builder;
  builder.backend(std::move(backend))
      .plugin(std::make_unique<ProcessPlugin>())
      .plugin(std::make_unique<ShellPlugin>(
          opener, [](std::string_view target) { return target.rfind("https://", 0) == 0; }))
      .plugin(std::make_unique<OpenerPlugin>(opener));
  FrameworkContext context;
  context.version = "0.11.18";
  WindowSettings main;
  main.label = "main";
  context.windows.push_back(main);
  context.access = [](const AccessRequest&) -> AccessDecision {
    return std::vector<std::uint64_t>{};
  };
  fixture->app = builder.build(std::move(context));
  fixture->app->start(std::move(seen));
  return fixture;
}

Expected<std::string, std::string> call(App& app, std::string command, nlohmann::json args,
                                        std::string label = "main") {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  app.dispatch_ipc(
      IpcCall{std::move(command), std::move(args), label, label, CallOrigin::local_page(),
              Responder([&answered](Answer given) { answered.set_value(std::move(given)); })});
  Answer got = vk::testing::get_within(std::move(answer), "a call's answer");
  if (got.ok) return got.json;
  return unexpected(got.json);
}

// As `call`, for a command answered once its main-thread work has run (a
// window's creation): the queued work runs while the answer is awaited.
Expected<std::string, std::string> call_running(App& app, std::string command, nlohmann::json args,
                                                std::string label = "main") {
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  app.dispatch_ipc(
      IpcCall{std::move(command), std::move(args), label, label, CallOrigin::local_page(),
              Responder([answered](Answer given) { answered->set_value(std::move(given)); })});
  const bool ready = vk::testing::wait_until([&] {
    app.run_pending();
    return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  });
  if (!ready) return unexpected(std::string("not answered"));
  Answer got = answer.get();
  if (got.ok) return got.json;
  return unexpected(got.json);
}

TEST(FrameworkGroups, EventsEmittedByAPageReachTheirWindows) {
  auto f = make_fixture();
  App& app = *f->app;
  ASSERT_EQ(
      call_running(app, "plugin:window|create", {{"options", {{"label", "call-1"}, {"url", "x"}}}}),
      "null");
  ASSERT_TRUE(app.handle().get_webview_window("call-1"));
  EXPECT_EQ(call(app, "plugin:event|emit", {{"event", "hello"}, {"payload", {{"b", 1}, {"a", 2}}}}),
            "null");
  EXPECT_EQ(call(app, "plugin:event|emit_to",
                 {{"target", "call-1"}, {"event", "only"}, {"payload", nullptr}}),
            "null");
  auto id = call(app, "plugin:event|listen", {{"event", "hello"}, {"handler", 1}});
  ASSERT_TRUE(id);
  EXPECT_NE(*id, call(app, "plugin:event|listen", {{"event", "hello"}, {"handler", 2}}));
  app.run_pending();
  std::vector<std::string> seen;
  for (const Record& record : f->backend->records()) {
    if (record.kind == RecordKind::Event) {
      seen.push_back(record.label + " " + record.name + " " + record.payload);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"call-1 hello {\"a\":2,\"b\":1}",
                                            "main hello {\"a\":2,\"b\":1}", "call-1 only null"}));
  // Closing the calling window.
  EXPECT_EQ(call(app, "plugin:window|close", nlohmann::json::object(), "call-1"), "null");
  app.run_pending();
  app.run_pending();
  EXPECT_FALSE(app.handle().get_webview_window("call-1"));
  EXPECT_EQ(call(app, "plugin:window|create", nlohmann::json::object()),
            unexpected(nlohmann::json("invalid args `options` for command `create`: command "
                                      "create missing required key options")
                           .dump()));
}

// Both creation commands refuse a label in use, "main" included, with the
// framework's own sentence, and make no second window; a free label is
// made.
TEST(FrameworkGroups, ACreationWithALabelInUseIsRefused) {
  auto f = make_fixture();
  App& app = *f->app;
  struct Case {
    std::string command;
    std::string label;
    Expected<std::string, std::string> answer;
  };
  const auto in_use = [](const std::string& label) {
    return unexpected(nlohmann::json("a window labelled `" + label + "` already exists").dump());
  };
  const Case cases[] = {
      {"plugin:window|create", "call-1", "null"},
      {"plugin:window|create", "call-1", in_use("call-1")},
      {"plugin:webview|create_webview_window", "call-1", in_use("call-1")},
      {"plugin:window|create", "main", in_use("main")},
      {"plugin:webview|create_webview_window", "main", in_use("main")},
      {"plugin:webview|create_webview_window", "call-2", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_running(app, c.command, {{"options", {{"label", c.label}, {"url", "x"}}}}),
              c.answer)
        << c.command << " " << c.label;
  }
  EXPECT_EQ(app.handle().window_labels(), (std::vector<std::string>{"call-1", "call-2", "main"}));
  int created = 0;
  for (const Record& record : f->backend->records()) created += record.kind == RecordKind::Created;
  EXPECT_EQ(created, 3);
}

TEST(FrameworkGroups, TheAppGroupAnswersTheIdentity) {
  auto f = make_fixture();
  EXPECT_EQ(call(*f->app, "plugin:app|version", nlohmann::json::object()), R"("0.11.18")");
  EXPECT_EQ(call(*f->app, "plugin:app|name", nlohmann::json::object()), R"("Velkor Orvane")");
  EXPECT_EQ(call(*f->app, "plugin:app|identifier", nlohmann::json::object()),
            R"("com.velkor.orvane")");
  EXPECT_EQ(call(*f->app, "plugin:app|supports_multiple_windows", nlohmann::json::object()),
            "true");
  EXPECT_EQ(call(*f->app, "plugin:app|app_hide", nlohmann::json::object()),
            unexpected(std::string(R"("Command plugin:app|app_hide not found")")));
}

TEST(StandardPlugins, ShellOpenFollowsItsPolicyAndReportsTheOpenersFailure) {
  auto f = make_fixture();
  App& app = *f->app;
  EXPECT_EQ(call(app, "plugin:shell|open", {{"path", "https://ok.example/a b"}}), "null");
  EXPECT_EQ(call(app, "plugin:shell|open", {{"path", "/etc/passwd"}}),
            unexpected(std::string(R"("Not allowed to open path /etc/passwd")")));
  EXPECT_EQ(call(app, "plugin:shell|open", {{"path", "https://fails.example/"}}),
            unexpected(std::string(R"("opener failed")")));
  EXPECT_EQ(call(app, "plugin:shell|execute", {{"program", "sh"}}),
            unexpected(std::string(R"("Command plugin:shell|execute not found")")));
  EXPECT_EQ(call(app, "plugin:opener|open_url", {{"url", "mailto:a@b"}}), "null");
  EXPECT_EQ(f->opened, (std::vector<std::string>{"https://ok.example/a b", "mailto:a@b"}));
}

// Each way a page ends the run, and what the run says of its cause.
TEST(StandardPlugins, ProcessExitAndRestartEndTheRunSayingWhy) {
  struct Case {
    std::string command;
    nlohmann::json args;
    int code;
    bool restart;
    std::string reason;
  };
  const Case cases[] = {
      {"plugin:process|exit", {{"code", 7}}, 7, false, R"(plugin:process|exit from window "main")"},
      {"plugin:process|restart", nlohmann::json::object(), 0, true,
       R"(plugin:process|restart from window "main")"},
      {"plugin:window|close", nlohmann::json::object(), 0, false,
       R"(the last window ("main") was closed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<RunEvent> requested;
    auto f = make_fixture([&requested](const AppHandle&, const RunEvent& event) {
      if (event.kind == RunEventKind::ExitRequested) requested.push_back(event);
    });
    App& app = *f->app;
    EXPECT_EQ(call(app, c.command, c.args), "null");
    app.run_pending();
    app.run_pending();
    ASSERT_TRUE(app.outcome());
    EXPECT_EQ(app.outcome()->exit_code, c.code);
    EXPECT_EQ(app.outcome()->restart, c.restart);
    ASSERT_EQ(requested.size(), 1U);
    EXPECT_EQ(requested[0].exit_code, c.code);
    EXPECT_EQ(requested[0].restart, c.restart);
    EXPECT_EQ(requested[0].reason, c.reason);
  }
}

// The single-instance settings of these tests, with the channel in `runtime`.
platform::SingleInstanceConfig single_instance_config(const vk::testing::TempDir& runtime) {
  platform::SingleInstanceConfig config;
  config.identifier = "com.velkor.orvane.test";
  config.runtime_folder = runtime.path();
  return config;
}

// An application whose one plugin is single-instance, as try_build gives it,
// with these windows. Its claim is let go at its end, as a process's would
// be: the applications of one test stand for programs of their own.
Expected<std::unique_ptr<App>, std::string> build_single_instance_app(
    const platform::SingleInstanceConfig& config, platform::LaunchRequest launch,
    SingleInstancePlugin::LaterLaunch on_later_launch, SingleInstancePlugin::HandedOver handed_over,
    SingleInstancePlugin::GaveUp gave_up = {}, std::vector<WindowSettings> windows = {}) {
  Builder builder;
  builder.backend(std::make_unique<HeadlessBackend>())
      .plugin(std::make_unique<SingleInstancePlugin>(
          config, std::move(launch), std::move(on_later_launch), std::move(handed_over),
          std::move(gave_up), SingleInstancePlugin::ClaimAtCleanup::LetGo));
  FrameworkContext context;
  context.windows = std::move(windows);
  return builder.try_build(std::move(context));
}

// What one application of a test saw: the later starts it heard (their
// arguments), and how often its own start was handed over or gave up.
struct Outcomes {
  std::vector<std::vector<std::string>> heard;
  std::atomic<int> handed_over{0};
  std::atomic<int> gave_up{0};
};

// build_single_instance_app, with what happens written to `outcomes`.
Expected<std::unique_ptr<App>, std::string> build_recording(
    const platform::SingleInstanceConfig& config, platform::LaunchRequest launch,
    Outcomes& outcomes, std::vector<WindowSettings> windows = {}) {
  return build_single_instance_app(
      config, std::move(launch),
      [&outcomes](const AppHandle&, std::vector<std::string> arguments, std::string) {
        outcomes.heard.push_back(std::move(arguments));
      },
      [&outcomes] { ++outcomes.handed_over; },
      [&outcomes](std::string_view) { ++outcomes.gave_up; }, std::move(windows));
}

// A later start built on a thread of its own while the primary's main thread
// (the test thread) runs what is queued for it: the later start waits for
// that main thread, so building it on the same thread could never end.
// What the build gave, once it has ended.
Expected<std::unique_ptr<App>, std::string> build_while_the_primary_runs(
    App& primary, const std::function<Expected<std::unique_ptr<App>, std::string>()>& build_later) {
  std::promise<Expected<std::unique_ptr<App>, std::string>> built;
  auto result = built.get_future();
  std::thread later([&build_later, &built] { built.set_value(build_later()); });
  const bool ended = vk::testing::wait_until([&] {
    primary.run_pending();
    return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  });
  vk::testing::join_within(later, "a later start's build");
  EXPECT_TRUE(ended);
  return result.get();
}

// Two applications in this process on one channel: the first becomes the
// primary, the second is handed over during its build, and only once the
// primary's main thread has heard it.
TEST(SingleInstancePlugin, ALaterStartIsHandedOverOnceThePrimarysMainThreadHeardIt) {
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  struct Seen {
    std::vector<std::string> arguments;
    std::string working_folder;
    bool on_main_thread = false;
    int handed_over_before = 0;
  };
  std::vector<Seen> seen;
  std::atomic<int> handed_over{0};
  const auto build = [&](platform::LaunchRequest launch) {
    return build_single_instance_app(
        config, std::move(launch),
        [&seen, &handed_over](const AppHandle& app, std::vector<std::string> arguments,
                              std::string working_folder) {
          seen.push_back(Seen{std::move(arguments), std::move(working_folder), app.is_main_thread(),
                              handed_over.load()});
        },
        [&handed_over] { ++handed_over; });
  };

  auto primary = build({"/first", {"velkor-orvane"}}).value();
  primary->start();
  EXPECT_EQ(handed_over, 0);
  auto later = build_while_the_primary_runs(*primary, [&] {
    return build({"/second", {"velkor-orvane", "--flag"}});
  });
  ASSERT_TRUE(later);
  EXPECT_EQ(handed_over, 1);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].arguments, (std::vector<std::string>{"velkor-orvane", "--flag"}));
  EXPECT_EQ(seen[0].working_folder, "/second");
  EXPECT_TRUE(seen[0].on_main_thread);
  EXPECT_EQ(seen[0].handed_over_before, 0);

  // Once the primary's run has ended, the channel is free for the next start.
  primary->handle().exit(0);
  primary->run_pending();
  ASSERT_TRUE(primary->outcome());
  auto next = build({"/third", {}});
  EXPECT_TRUE(next);
  EXPECT_EQ(handed_over, 1);
}

// The exit asked for from another thread (as a signal's waiter asks) while
// the primary's main thread is bringing a later start's window forward: that
// start is refused, though its window came forward, since the program it
// would be handed to is ending; it waits for the claim and becomes the next
// primary. Later starts after the ask, and from inside the exit (the
// application's callback, which runs after the plugins), are refused too:
// with the claim held throughout, each gives up on its holder.
TEST(SingleInstancePlugin, AStartNotTakenWhenTheExitIsAskedForBecomesTheNextPrimary) {
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  // Only the starts refused while the claim is held wait this long: however
  // slow the machine, they cannot end any other way.
  config.claim_timeout = std::chrono::milliseconds(300);
  auto patient = config;
  patient.claim_timeout = vk::testing::kHangBound;
  Outcomes primary_outcomes;
  Outcomes starts;
  const auto build = [](const platform::SingleInstanceConfig& with, platform::LaunchRequest launch,
                        Outcomes& outcomes,
                        SingleInstancePlugin::LaterLaunch on_later_launch = {}) {
    if (!on_later_launch) {
      on_later_launch = [&outcomes](const AppHandle&, std::vector<std::string> arguments,
                                    std::string) {
        outcomes.heard.push_back(std::move(arguments));
      };
    }
    return build_single_instance_app(
        with, std::move(launch), std::move(on_later_launch),
        [&outcomes] { ++outcomes.handed_over; },
        [&outcomes](std::string_view) { ++outcomes.gave_up; });
  };

  std::unique_ptr<App> primary;
  std::optional<bool> built_after_the_ask;
  const auto hear = [&](const AppHandle& app, std::vector<std::string> arguments, std::string) {
    primary_outcomes.heard.push_back(std::move(arguments));
    std::thread asking([app] { app.exit(0); });
    vk::testing::join_within(asking, "the exit's asking");
    built_after_the_ask = build(config, {"/asked", {"after-the-ask"}}, starts).has_value();
  };
  primary = build(config, {"/first", {"primary"}}, primary_outcomes, hear).value();
  std::optional<bool> built_during_exit;
  std::size_t heard_at_exit = 0;
  primary->start([&](const AppHandle&, const RunEvent& event) {
    if (event.kind != RunEventKind::ExitRequested) return;
    heard_at_exit = primary_outcomes.heard.size();
    built_during_exit = build(config, {"/during", {"during-exit"}}, starts).has_value();
  });

  // Ends once the primary's run has ended and let the claim go.
  Outcomes refused;
  auto refused_start = build_while_the_primary_runs(*primary, [&] {
    return build(patient, {"/refused", {"being-heard"}}, refused);
  });
  ASSERT_TRUE(primary->outcome());
  EXPECT_EQ(primary_outcomes.heard, (std::vector<std::vector<std::string>>{{"being-heard"}}));
  EXPECT_EQ(heard_at_exit, 1U);
  EXPECT_EQ(built_after_the_ask, false);
  EXPECT_EQ(built_during_exit, false);
  EXPECT_EQ(starts.handed_over, 0);
  EXPECT_EQ(starts.gave_up, 2);

  // The refused start is the next primary.
  ASSERT_TRUE(refused_start);
  EXPECT_EQ(refused.handed_over, 0);
  EXPECT_EQ(refused.gave_up, 0);
  (*refused_start)->start();
  Outcomes next;
  EXPECT_TRUE(build_while_the_primary_runs(**refused_start, [&] {
    return build(config, {"/next", {"next"}}, next);
  }));
  EXPECT_EQ(next.handed_over, 1);
  EXPECT_EQ(refused.heard, (std::vector<std::vector<std::string>>{{"next"}}));
}

// A later start that begins while the primary is ending: the primary's
// channel is closed, so the start is not handed to a program that is going
// away; it waits for the claim and becomes the next primary, which then
// takes the starts after it.
TEST(SingleInstancePlugin, AClosedChannelTakesNoRequestAndTheNextStartFollowsTheClaim) {
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  const auto build = [&config](platform::LaunchRequest launch, Outcomes& outcomes) {
    return build_recording(config, std::move(launch), outcomes);
  };

  Outcomes first_outcomes;
  auto first = build({"/first", {}}, first_outcomes);
  ASSERT_TRUE(first);
  Outcomes racing_outcomes;
  // The racing start's App, or its error; kept apart because MinGW's g++
  // 12 misreads an Expected moved into an optional as a free of a
  // non-heap object.
  std::unique_ptr<App> racing;
  std::optional<std::string> racing_error;
  std::thread racing_start;
  (*first)->start([&](const AppHandle&, const RunEvent& event) {
    if (event.kind != RunEventKind::ExitRequested) return;
    racing_start = std::thread([&] {
      auto built = build({"/racing", {"racing"}}, racing_outcomes);
      if (built) {
        racing = std::move(*built);
      } else {
        racing_error = built.error();
      }
    });
    // Held a moment, so that the start meets the claim still held (the
    // verdict does not depend on it).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  (*first)->handle().exit(0);
  (*first)->run_pending();
  ASSERT_TRUE(racing_start.joinable()) << "no exit was requested";
  vk::testing::join_within(racing_start, "the racing start");
  ASSERT_TRUE((*first)->outcome());
  EXPECT_TRUE(first_outcomes.heard.empty());

  ASSERT_FALSE(racing_error) << *racing_error;
  ASSERT_TRUE(racing);
  EXPECT_EQ(racing_outcomes.handed_over, 0);
  EXPECT_EQ(racing_outcomes.gave_up, 0);
  racing->start();
  Outcomes after_outcomes;
  EXPECT_TRUE(build_while_the_primary_runs(*racing, [&] {
    return build({"/after", {"after"}}, after_outcomes);
  }));
  EXPECT_EQ(after_outcomes.handed_over, 1);
  EXPECT_EQ(racing_outcomes.heard, (std::vector<std::vector<std::string>>{{"after"}}));
}

#ifndef _WIN32
// The last window's close is asked for while the main thread is busy, and a
// later start arrives before the main thread comes to it: from the close on,
// the program on its way out takes no start; the start waits for the claim
// and becomes the next primary, so one program is left running.
TEST(SingleInstancePlugin, ALaterStartWhileTheLastWindowsCloseWaitsBecomesTheNextPrimary) {
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  auto patient = config;
  patient.claim_timeout = vk::testing::kHangBound;
  Outcomes first_outcomes;
  auto first = build_recording(config, {"/first", {}}, first_outcomes, {WindowSettings{}}).value();
  first->start();

  // Nothing of the main thread's queue runs until the later start's request
  // waits there too.
  ASSERT_TRUE(first->handle().get_webview_window("main")->close());
  Outcomes later_outcomes;
  std::atomic<pid_t> later_thread{0};
  std::promise<Expected<std::unique_ptr<App>, std::string>> built;
  auto result = built.get_future();
  std::thread later([&] {
    later_thread = ::gettid();
    built.set_value(build_recording(patient, {"/later", {"later"}}, later_outcomes));
  });
  EXPECT_TRUE(vk::testing::wait_until(
      [&] { return later_thread != 0 && vk::testing::later_start_handed_on(later_thread); }));
  const bool ended = vk::testing::wait_until([&] {
    first->run_pending();
    return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  });
  vk::testing::join_within(later, "the later start's build");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(first->outcome());
  EXPECT_TRUE(first_outcomes.heard.empty());

  auto next = result.get();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(later_outcomes.handed_over, 0);
  EXPECT_EQ(later_outcomes.gave_up, 0);
}
#endif

// A start that gives up on a primary that holds the claim but takes nothing
// says so and fails; it is no fault of the program's, so no abort.
TEST(SingleInstancePluginDeathTest, GivingUpOnAStalledPrimaryEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  config.claim_timeout = std::chrono::milliseconds(300);
  auto stalled = platform::claim_single_instance(config, {}, [](platform::PendingLaunch) {});
  ASSERT_EQ(stalled.role, platform::InstanceRole::Primary);
  stalled.primary->close_channel();
  EXPECT_EXIT(
      {
        (void)build_single_instance_app(
            config, platform::LaunchRequest{"/later", {}},
            [](const AppHandle&, std::vector<std::string>, std::string) {}, {});
      },
      ::testing::ExitedWithCode(1),
      "another instance is running but did not take this start's request");
}

}  // namespace
}  // namespace vk::framework
