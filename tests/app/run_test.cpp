// The start routine run in this process on the headless back end: the order
// it assembles the application in, what the framework takes from the
// context, and the answer to a later start.
#include "app/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "app/command_surface.hpp"
#include "app/desktop/store_state.hpp"
#include "app/setup.hpp"
#include "config/embedded_assets.hpp"
#include "engine/base_publication.hpp"
#include "engine/lifecycle.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/spatial_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace vk::app {
namespace {

using framework::HeadlessBackend;
using RecordKind = HeadlessBackend::RecordKind;

TEST(AppPlugins, SevenRolesInTheirOrder) {
  RunOptions options;
  options.opener = std::make_shared<platform::RecordingOpener>();
  std::vector<std::string> names;
  const auto context = config::build_app_context(config::embedded_asset_table());
  // The list returned by app_plugins lives only as long as the loop, so the names are copied out
  // as strings. Their order is compared, not just their presence.
  for (const auto& plugin : app_plugins(options, context)) names.emplace_back(plugin->name());
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "opener", "shell", "http",
                                             "updater", "process", "roomplan"}));
}

// The program's updater takes its four commands from "main" only: the access
// table refuses them elsewhere, and from "main" they reach the plugin.
TEST(AppPlugins, TheUpdaterAnswersMainAndIsRefusedToOtherWindows) {
  testing::TempDir dir;
  RunOptions options;
  options.opener = std::make_shared<platform::RecordingOpener>();
  // Points the single-instance plugin at the test's own folder, so that it does not share one with
  // another running copy.
  options.single_instance.runtime_folder = dir.path();
  auto context = config::build_app_context(config::embedded_asset_table());
  framework::Builder builder;
  // Has to come before framework_context below, which takes the context by move: app_plugins still
  // reads it here.
  for (auto& plugin : app_plugins(options, context)) builder.plugin(std::move(plugin));
  builder.backend(std::make_unique<HeadlessBackend>());
  auto framework_settings = framework_context(std::move(context));
  framework::WindowSettings call;
  call.label = "call-1";
  // The application's own context has the main window alone, so the second caller is added before
  // the application is built.
  framework_settings.windows.push_back(call);
  auto app = builder.build(std::move(framework_settings));
  app->start();
  // Sends the call through dispatch_ipc, as a page's call arrives, so that the access table is
  // consulted. The responder refers to a promise in this frame, which is why the lambda waits for
  // the answer before it returns. Just the JSON text is handed back, so the checks tell a refusal
  // by its wording.
  const auto call_from = [&](const std::string& label, const std::string& command) {
    std::promise<framework::Answer> answered;
    auto answer = answered.get_future();
    // Both windows call with the same local origin, which leaves the window's label as the
    // difference between being refused and being let through.
    app->dispatch_ipc(framework::IpcCall{"plugin:updater|" + command, nlohmann::json::object(),
                                         label, label, framework::CallOrigin::local_page(),
                                         framework::Responder([&](framework::Answer given) {
                                           answered.set_value(std::move(given));
                                         })});
    return vk::testing::get_within(std::move(answer), "the updater's " + command,
                                   std::chrono::seconds(120))
        .json;
  };
  for (const std::string command : {"check", "download", "download_and_install", "install"}) {
    EXPECT_EQ(call_from("call-1", command),
              nlohmann::json("Command plugin:updater|" + command + " not allowed by ACL").dump());
  }
  // The text comes from the plugin and not from the access table, which shows that the call got
  // through. Both calls from main stop at a missing earlier step, install without a download and
  // download without a check, so no real update is needed.
  EXPECT_EQ(call_from("main", "install"),
            nlohmann::json("no verified update package: call download first").dump());
  EXPECT_EQ(call_from("main", "download"),
            nlohmann::json("no update was found: call check first").dump());
}

TEST(RunApp, ReadyFindsTheStatesTheMainWindowAndItsScriptThenExitsThroughTheLoop) {
  testing::TempDir dir;
  // These three are filled in by callbacks while run_app is running and are read after it has
  // returned, so they are declared ahead of the options that refer to them.
  std::vector<HeadlessBackend::Record> records;
  std::vector<framework::RunEventKind> events;
  bool states_registered = false;

  RunOptions options;
  // The back end is handed over to run_app and cannot be asked for its records afterwards, so it
  // passes them out through this callback as they are made.
  options.backend = std::make_unique<HeadlessBackend>(
      [&records](const HeadlessBackend::Record& record) { records.push_back(record); });
  // This line and the three after it keep the run inside the test: its data and runtime folders
  // are temporary, credentials stay in memory and the opener is a recording one.
  options.paths.app_data_dir = dir / "app";
  options.credentials = std::make_shared<platform::InMemoryCredentialStore>();
  options.opener = std::make_shared<platform::RecordingOpener>();
  options.single_instance.runtime_folder = dir.path();
  options.observer = [&](const framework::AppHandle& app, const framework::RunEvent& event) {
    // Recorded before the early return, so that the two exit events are kept as well as Ready.
    events.push_back(event.kind);
    if (event.kind != framework::RunEventKind::Ready) return;
    // try_state gives null for a state that is not registered, so a missing one shows as a failed
    // expectation after the run and not as a crash inside the loop.
    states_registered = app.try_state<StoreState>() != nullptr &&
                        app.try_state<engine::EngineLifecycleState>() != nullptr &&
                        app.try_state<whatsapp::WhatsAppBridgeRegistration>() != nullptr &&
                        app.try_state<spatial::SpatialRepositoryState>() != nullptr;
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    // Ends the run: without it the loop would have nothing to stop it. The code 3 is neither
    // success nor a usual failure status, so finding it in the outcome shows that it was carried
    // through.
    app.exit(3);
  };
  const auto outcome = run_app(std::move(options));

  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_FALSE(outcome.restart);
  EXPECT_TRUE(states_registered);
  // The exit asked for during Ready still passes through ExitRequested and Exit, in that order,
  // and nothing else is reported.
  EXPECT_EQ(events, (std::vector<framework::RunEventKind>{framework::RunEventKind::Ready,
                                                          framework::RunEventKind::ExitRequested,
                                                          framework::RunEventKind::Exit}));
  // Guards the two indexed reads below. Later records are allowed; just the first two are fixed,
  // the window's creation and then its script.
  ASSERT_GE(records.size(), 2U);
  EXPECT_EQ(records[0].kind, RecordKind::Created);
  EXPECT_EQ(records[0].label, "main");
  EXPECT_EQ(records[0].name, "index.html");
  EXPECT_EQ(records[1].kind, RecordKind::Eval);
  EXPECT_EQ(records[1].name, std::string(engine::kInitialEngineBaseScript));
  // The folder appears under the given app_data_dir, so the override reached the spatial setup.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "app" / "spatial" / "temporary"));
}

TEST(FrameworkContext, IdentityWindowsPluginSettingsAndPagesUnderTheirPolicy) {
  auto context = framework_context(config::build_app_context(config::embedded_asset_table()));
  // These values follow the application's configuration, so a new version or name has to be
  // entered here too.
  EXPECT_EQ(context.identifier, "com.velkor.orvane");
  EXPECT_EQ(context.product_name, "Velkor Orvane");
  EXPECT_EQ(context.version, "0.11.18");
  ASSERT_EQ(context.windows.size(), 1U);
  EXPECT_EQ(context.windows[0].label, "main");
  std::vector<std::string> plugins;
  for (const auto& [name, settings] : context.plugin_settings) plugins.push_back(name);
  EXPECT_EQ(plugins, (std::vector<std::string>{"shell", "updater"}));
  EXPECT_EQ(context.plugin_settings.at("shell"), nlohmann::json({{"open", true}}));

  // Checked first because assets is called on the next line.
  ASSERT_TRUE(context.assets);
  const auto page = context.assets("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.mime_type, "text/html; charset=utf-8");
  // Has to stop the test when there is no policy, since the next line reads through the optional.
  ASSERT_TRUE(page.content_security_policy.has_value());
  // Shows that the policy has a script-src directive, not what the directive allows.
  EXPECT_NE(page.content_security_policy->find("script-src"), std::string::npos);
  EXPECT_FALSE(page.body.empty());
}

TEST(FocusMainWindow, RestoresShowsAndFocusesMainInThatOrderAndNothingElse) {
  const framework::CommandTable table;
  testing::TestAppOptions options;
  framework::WindowSettings main;
  main.label = "main";
  framework::WindowSettings call;
  call.label = "call-1";
  // The second window is there to be left alone: an operation sent to it would appear in the
  // records under its own label.
  options.windows = {main, call};
  auto app = testing::make_test_app(table, std::move(options));
  app->start();
  focus_main_window(app->handle(), {"velkor-orvane", "--x"}, "/somewhere");
  // Runs what is queued on the main thread before the records are read.
  app->run_pending();
  std::vector<RecordKind> operations;
  for (const auto& record : testing::headless(*app).records()) {
    // Creation records come from the start and not from focus_main_window, so they are passed
    // over.
    if (record.kind != RecordKind::Created) {
      EXPECT_EQ(record.label, "main");
      operations.push_back(record.kind);
    }
  }
  EXPECT_EQ(operations,
            (std::vector<RecordKind>{RecordKind::Unminimize, RecordKind::Show, RecordKind::Focus}));
}

TEST(FocusMainWindow, WithoutAMainWindowNothingHappens) {
  const framework::CommandTable table;
  testing::TestAppOptions options;
  framework::WindowSettings call;
  call.label = "call-1";
  options.windows = {call};
  auto app = testing::make_test_app(table, std::move(options));
  app->start();
  // With no window labelled main the call must return quietly. The records then hold nothing
  // beyond the creation of call-1, which was not focused in its place.
  focus_main_window(app->handle(), {}, "");
  app->run_pending();
  for (const auto& record : testing::headless(*app).records()) {
    EXPECT_EQ(record.kind, RecordKind::Created);
  }
}

// Once run_app has returned. With work left running the process ends in
// finish_run, after a restart attempt too (on Windows the restart always
// returns), so no exit-time clean-up runs under that work: an atexit handler
// that would change the status shows whether one ran.
TEST(FinishRunDeathTest, WithWorkLeftRunningTheProcessEndsWithoutExitTimeCleanUp) {
  // In this style the child process runs the test program afresh up to the statement under test,
  // so it does not inherit the threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RestartProgram started = [] { return Expected<void, std::error_code>(); };
  // Which error it is does not matter: the system's text for it varies by platform, so the
  // expected message ends at the colon before it.
  const RestartProgram failed = [] {
    return Expected<void, std::error_code>(
        unexpected(std::make_error_code(std::errc::permission_denied)));
  };
  struct Case {
    framework::RunOutcome outcome;
    const RestartProgram* restart;
    int status;
    const char* says;
  };
  // The first case is given the failing restart to show that it is not tried: had it been, the
  // status would be 1 and not 3. In the second a successful restart replaces 3 by 0, and in the
  // third a failed one replaces 0 by 1. An empty text matches any output.
  const Case cases[] = {
      {{.exit_code = 3, .restart = false, .work_left_running = true}, &failed, 3, ""},
      {{.exit_code = 3, .restart = true, .work_left_running = true}, &started, 0, ""},
      {{.exit_code = 0, .restart = true, .work_left_running = true},
       &failed,
       1,
       "could not restart Velkor Orvane: "},
  };
  for (const Case& c : cases) {
    // The statement must end the process itself; if finish_run returned, the expectation would
    // fail. The handler's 42 is none of the expected statuses, so it cannot be mistaken for one.
    EXPECT_EXIT(
        {
          std::atexit([] { std::_Exit(42); });
          (void)finish_run(c.outcome, *c.restart);
        },
        ::testing::ExitedWithCode(c.status), c.says)
        << "restart " << c.outcome.restart << ", exit code " << c.outcome.exit_code;
  }
}

// With nothing left running, main returns the status: the restart's when one
// was asked for (tried once), else the loop's exit code.
TEST(FinishRun, WithNothingLeftRunningTheStatusIsReturned) {
  int restarts = 0;
  const RestartProgram started = [&restarts] {
    ++restarts;
    return Expected<void, std::error_code>();
  };
  // The counter stays at 0 after this call, so a successful restart is not even attempted unless
  // the outcome asks for it.
  EXPECT_EQ(finish_run({.exit_code = 3, .restart = false}, started), 3);
  EXPECT_EQ(restarts, 0);
  // The same exit code of 3 now gives 0, because the restart's result takes its place.
  EXPECT_EQ(finish_run({.exit_code = 3, .restart = true}, started), 0);
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace vk::app
