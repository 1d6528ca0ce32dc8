// The framework's own command groups and the standard plugins, reached through
// the IPC layer with an access hook that admits everything.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

namespace vk::framework {
namespace {

using Record = HeadlessBackend::Record;
using RecordKind = HeadlessBackend::RecordKind;

struct Fixture {
  std::unique_ptr<App> app;
  HeadlessBackend* backend = nullptr;
  std::vector<std::string> opened;
};

std::unique_ptr<Fixture> make_fixture() {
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
  fixture->app->start();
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

TEST(FrameworkGroups, EventsEmittedByAPageReachTheirWindows) {
  auto f = make_fixture();
  App& app = *f->app;
  ASSERT_EQ(call(app, "plugin:window|create", {{"options", {{"label", "call-1"}, {"url", "x"}}}}),
            "null");
  app.run_pending();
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

TEST(StandardPlugins, ProcessExitAndRestartEndTheRun) {
  for (const bool restart : {false, true}) {
    auto f = make_fixture();
    App& app = *f->app;
    EXPECT_EQ(call(app, restart ? "plugin:process|restart" : "plugin:process|exit",
                   restart ? nlohmann::json::object() : nlohmann::json{{"code", 7}}),
              "null");
    app.run_pending();
    ASSERT_TRUE(app.outcome());
    EXPECT_EQ(app.outcome()->exit_code, restart ? 0 : 7);
    EXPECT_EQ(app.outcome()->restart, restart);
  }
}

// The single-instance settings of these tests, with the channel in `runtime`.
platform::SingleInstanceConfig single_instance_config(const vk::testing::TempDir& runtime) {
  platform::SingleInstanceConfig config;
  config.identifier = "com.velkor.orvane.test";
  config.runtime_folder = runtime.path();
  return config;
}

// An application whose one plugin is single-instance, as try_build gives it.
Expected<std::unique_ptr<App>, std::string> build_single_instance_app(
    const platform::SingleInstanceConfig& config, platform::LaunchRequest launch,
    SingleInstancePlugin::LaterLaunch on_later_launch, SingleInstancePlugin::HandedOver handed_over,
    SingleInstancePlugin::GaveUp gave_up = {}) {
  Builder builder;
  builder.backend(std::make_unique<HeadlessBackend>())
      .plugin(std::make_unique<SingleInstancePlugin>(config, std::move(launch),
                                                     std::move(on_later_launch),
                                                     std::move(handed_over), std::move(gave_up)));
  return builder.try_build(FrameworkContext{});
}

// Two applications in this process on one channel: the first becomes the
// primary, the second is handed over during its build, and the primary's main
// thread gets what it handed over.
TEST(SingleInstancePlugin, ALaterStartIsHandedOverToThePrimarysMainThread) {
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  struct Seen {
    std::vector<std::string> arguments;
    std::string working_folder;
    bool on_main_thread = false;
  };
  std::vector<Seen> seen;
  int handed_over = 0;
  const auto build = [&](platform::LaunchRequest launch) {
    return build_single_instance_app(
               config, std::move(launch),
               [&seen](const AppHandle& app, std::vector<std::string> arguments,
                       std::string working_folder) {
                 seen.push_back(
                     Seen{std::move(arguments), std::move(working_folder), app.is_main_thread()});
               },
               [&handed_over] { ++handed_over; })
        .value();
  };

  auto primary = build({"/first", {"velkor-orvane"}});
  primary->start();
  EXPECT_EQ(handed_over, 0);
  auto later = build({"/second", {"velkor-orvane", "--flag"}});
  EXPECT_EQ(handed_over, 1);
  ASSERT_TRUE(vk::testing::wait_until([&] {
    primary->run_pending();
    return !seen.empty();
  }));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].arguments, (std::vector<std::string>{"velkor-orvane", "--flag"}));
  EXPECT_EQ(seen[0].working_folder, "/second");
  EXPECT_TRUE(seen[0].on_main_thread);

  // Once the primary's run has ended, the channel is free for the next start.
  primary->handle().exit(0);
  primary->run_pending();
  ASSERT_TRUE(primary->outcome());
  auto next = build({"/third", {}});
  EXPECT_EQ(handed_over, 1);
}

// Later starts built once the primary's exit has been asked for, from
// another thread (as a signal's waiter asks) while its main thread has not
// come to the exit yet, and from inside the exit (the application's
// callback, which runs after the plugins): the primary takes neither, so
// each gives up on the claim's holder rather than being lost with it. A
// request answered before the exit was asked for is still heard, at the
// exit. Once the run has ended, the next start is the primary.
TEST(SingleInstancePlugin, APrimaryWhoseExitWasAskedForTakesNoLaterStart) {
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  // Only the later start inside the exit waits this long: the claim is held
  // throughout, so however slow the machine, it cannot end any other way.
  config.claim_timeout = std::chrono::milliseconds(300);
  std::vector<std::vector<std::string>> heard;
  int handed_over = 0;
  std::vector<std::string> gave_up;
  const auto build = [&](platform::LaunchRequest launch) {
    return build_single_instance_app(
        config, std::move(launch),
        [&heard](const AppHandle&, std::vector<std::string> arguments, std::string) {
          heard.push_back(std::move(arguments));
        },
        [&handed_over] { ++handed_over; },
        [&gave_up](std::string_view message) { gave_up.emplace_back(message); });
  };

  auto primary = build({"/first", {"primary"}});
  ASSERT_TRUE(primary);
  std::vector<std::size_t> heard_at_exit;
  std::optional<Expected<std::unique_ptr<App>, std::string>> during_exit;
  (*primary)->start([&](const AppHandle&, const RunEvent& event) {
    if (event.kind != RunEventKind::ExitRequested) return;
    heard_at_exit.push_back(heard.size());
    during_exit.emplace(build({"/during", {"during-exit"}}));
  });
  // Answered, but never run by the main loop before the exit.
  ASSERT_TRUE(build({"/before", {"before-exit"}}));
  EXPECT_EQ(handed_over, 1);
  std::thread asking([&primary] { (*primary)->handle().exit(0); });
  vk::testing::join_within(asking, "the exit's asking");
  EXPECT_FALSE(build({"/asked", {"after-the-ask"}}));
  (*primary)->run_pending();
  ASSERT_TRUE((*primary)->outcome());

  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"before-exit"}}));
  EXPECT_EQ(heard_at_exit, std::vector<std::size_t>{1});
  ASSERT_TRUE(during_exit);
  EXPECT_FALSE(*during_exit);
  EXPECT_EQ(handed_over, 1);
  const std::string message(SingleInstancePlugin::kGaveUpMessage);
  EXPECT_EQ(gave_up, (std::vector<std::string>{message, message}));

  auto next = build({"/next", {}});
  EXPECT_TRUE(next);
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(gave_up.size(), 2U);
}

// A later start that begins while the primary is ending: the primary's
// channel is closed, so the start is not handed to a program that is going
// away; it waits for the claim and becomes the next primary, which then
// takes the starts after it.
TEST(SingleInstancePlugin, AClosedChannelTakesNoRequestAndTheNextStartFollowsTheClaim) {
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  struct Outcomes {
    std::vector<std::vector<std::string>> heard;
    int handed_over = 0;
    int gave_up = 0;
  };
  const auto build = [&config](platform::LaunchRequest launch, Outcomes& outcomes) {
    return build_single_instance_app(
        config, std::move(launch),
        [&outcomes](const AppHandle&, std::vector<std::string> arguments, std::string) {
          outcomes.heard.push_back(std::move(arguments));
        },
        [&outcomes] { ++outcomes.handed_over; },
        [&outcomes](std::string_view) { ++outcomes.gave_up; });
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
  EXPECT_TRUE(build({"/after", {"after"}}, after_outcomes));
  EXPECT_EQ(after_outcomes.handed_over, 1);
  ASSERT_TRUE(vk::testing::wait_until([&] {
    racing->run_pending();
    return !racing_outcomes.heard.empty();
  }));
  EXPECT_EQ(racing_outcomes.heard, (std::vector<std::vector<std::string>>{{"after"}}));
}

// A start that gives up on a primary that holds the claim but takes nothing
// says so and fails; it is no fault of the program's, so no abort.
TEST(SingleInstancePluginDeathTest, GivingUpOnAStalledPrimaryEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vk::testing::TempDir runtime;
  auto config = single_instance_config(runtime);
  config.claim_timeout = std::chrono::milliseconds(300);
  auto stalled = platform::claim_single_instance(config, {}, [](platform::LaunchRequest) {});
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
