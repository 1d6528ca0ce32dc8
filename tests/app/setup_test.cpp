// The setup hook on a headless application: its folders, its state, the
// script it leaves for the main window, and its failures.
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <vector>

#include "app/command_surface.hpp"
#include "app/desktop/store_state.hpp"
#include "desktop/held_job.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/spatial_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using framework::HeadlessBackend;

// A test may first prepare or change app_data_, then calls make_app, runs setup_app itself and
// looks at the result. Work the hook leaves for the main thread needs run_pending before evals can
// show it. app_ is declared last and so destroyed first, before the table and folder it was built
// with.
class SetupHook : public ::testing::Test {
 protected:
  // An application whose start creates the given windows.
  framework::App& make_app(std::vector<std::string> labels) {
    testing::TestAppOptions options;
    // Read at this moment, so a change to app_data_ after make_app has no effect on the
    // application.
    options.app_data = app_data_;
    for (auto& label : labels) {
      framework::WindowSettings window;
      window.label = std::move(label);
      options.windows.push_back(std::move(window));
    }
    options.configure = [this](framework::Builder& builder) {
      // Shares the credential store that the tests hand to setup_app, so one pair of read and
      // write counts covers the key store and the spatial state alike.
      builder.manage(std::make_unique<StoreState>(credentials_));
    };
    app_ = testing::make_test_app(table_, std::move(options));
    // The windows must exist before setup_app runs, since the hook leaves a script for one of
    // them.
    app_->start();
    return *app_;
  }

  std::vector<HeadlessBackend::Record> evals() {
    std::vector<HeadlessBackend::Record> found;
    for (auto& record : testing::headless(*app_).records()) {
      if (record.kind == HeadlessBackend::RecordKind::Eval) found.push_back(std::move(record));
    }
    return found;
  }

  testing::TempDir root_;
  // One level below the temporary root, which leaves room beside it for the folder that the link
  // test points to.
  fs::path app_data_ = root_ / "com.velkor.orvane";
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
  framework::CommandTable table_ = build_command_table();
  std::unique_ptr<framework::App> app_;
};

TEST_F(SetupHook, AFreshFolderGetsItsFoldersALockedStateAndTheMainWindowItsScript) {
  auto& app = make_app({"main", "call-1"});
  ASSERT_TRUE(setup_app(app.handle(), credentials_));
  app.run_pending();

  EXPECT_TRUE(fs::is_directory(app_data_ / "spatial" / "temporary"));
  // The hook prepares the folders but creates no database.
  EXPECT_FALSE(fs::exists(app_data_ / "spatial" / "zudud-aziri.db"));
  auto* state = app.states().try_state<spatial::SpatialRepositoryState>();
  ASSERT_NE(state, nullptr);
  // The state is registered while the repository inside it is still empty, which is what being
  // locked means here.
  EXPECT_FALSE(state->repository.read()->has_value());
  // Neither count can be negative, so a sum of 0 means that both are 0: the setup does not touch
  // the credentials.
  EXPECT_EQ(credentials_->reads() + credentials_->writes(), 0);

  const auto scripts = evals();
  // There are two windows but one script, so call-1 was not sent a copy.
  ASSERT_EQ(scripts.size(), 1U);
  EXPECT_EQ(scripts[0].label, "main");
  EXPECT_EQ(scripts[0].name,
            "delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = 'in-process';");
}

// Once the exit is asked for, from any thread and before the main thread
// reaches the exit sequence, a command queued behind held runners answers its
// failure value and never begins: the key store's and the spatial state's.
TEST_F(SetupHook, QueuedCommandsNeverBeginOnceTheExitIsAskedFor) {
  auto& app = make_app({"main"});
  ASSERT_TRUE(setup_app(app.handle(), credentials_));
  Runtime& runtime = app.handle().runtime();
  HeldJob key_store_runner;
  ASSERT_TRUE(key_store_runner.hold(runtime, app.states().state<StoreState>().commands));
  std::array<HeldJob, spatial::kSpatialCommandRunners> spatial_runners;
  // All the runners have to be held, or a free one would begin the unlock that is meant to stay
  // queued.
  for (HeldJob& runner : spatial_runners) {
    ASSERT_TRUE(
        runner.hold(runtime, app.states().state<spatial::SpatialRepositoryState>().commands));
  }

  struct Case {
    const char* command;
    nlohmann::json args;
    framework::Answer failure;
  };
  // The two failures have different forms: vk_store_set answers successfully with false, while the
  // unlock answers with an error.
  const Case cases[] = {
      {"vk_store_set", {{"key", "vk-astrologer-session"}, {"value", "v"}}, {true, "false"}},
      {"spatial_project_unlock",
       nlohmann::json::object(),
       {false, R"({"code":"LOCKED","message":"spatial repository is locked"})"}},
  };
  std::vector<std::future<framework::Answer>> answers;
  for (const Case& c : cases) {
    // Shared with the responder, which may be called after this iteration has ended.
    auto answered = std::make_shared<std::promise<framework::Answer>>();
    answers.push_back(answered->get_future());
    // The window has to be main. From another one the unlock would be refused at the gate with
    // this same LOCKED text, and the test would pass without anything having been queued.
    app.invoke(framework::Invocation(app.handle(), c.command, c.args, std::string("main"),
                                     framework::Responder([answered](framework::Answer given) {
                                       answered->set_value(std::move(given));
                                     })));
  }
  // Asked for on another thread while this one, the main thread, is busy.
  std::thread([&app] { (void)app.handle().exit(0); }).join();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const framework::Answer got = testing::get_within(std::move(answers[i]), cases[i].command);
    EXPECT_EQ(got.ok, cases[i].failure.ok) << cases[i].command;
    EXPECT_EQ(got.json, cases[i].failure.json) << cases[i].command;
  }
  // The answers arrived with the runners still occupied, so they cannot have come from the
  // commands being run.
  EXPECT_TRUE(key_store_runner.still_held());
  key_store_runner.release();
  for (HeldJob& runner : spatial_runners) runner.release();
  // Looked at after the release: a vk_store_set that had begun would have left a write in the
  // count.
  EXPECT_EQ(credentials_->reads() + credentials_->writes(), 0);
}

// A missing main window is not an error: the state is registered as usual and the script is simply
// not sent.
TEST_F(SetupHook, WithoutAMainWindowItStillSucceeds) {
  auto& app = make_app({"call-1"});
  ASSERT_TRUE(setup_app(app.handle(), credentials_));
  app.run_pending();
  EXPECT_NE(app.states().try_state<spatial::SpatialRepositoryState>(), nullptr);
  EXPECT_TRUE(evals().empty());
}

TEST_F(SetupHook, ALinkInPlaceOfTheSpatialFolderFailsBeforeAnythingElse) {
  fs::create_directories(app_data_);
  fs::create_directories(root_ / "elsewhere");
  // The target is a real folder, so it is the link itself that gets refused. This overload throws
  // where the account may not create symbolic links, which fails the test.
  fs::create_directory_symlink(root_ / "elsewhere", app_data_ / "spatial");
  auto& app = make_app({"main"});
  const auto failed = setup_app(app.handle(), credentials_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "spatial repository initialization failed");
  app.run_pending();
  // The failure comes before the state is registered and before the script is sent, so nothing
  // half set up is left in the application.
  EXPECT_EQ(app.states().try_state<spatial::SpatialRepositoryState>(), nullptr);
  EXPECT_TRUE(evals().empty());
}

TEST_F(SetupHook, AnUnresolvableApplicationDataFolderHasItsOwnText) {
  app_data_.clear();  // the resolver cannot give it
  auto& app = make_app({"main"});
  const auto failed = setup_app(app.handle(), credentials_);
  ASSERT_FALSE(failed);
  // Differs from the text for a folder that cannot be used, so the two failures can be told apart.
  EXPECT_EQ(failed.error(), "spatial repository app-data path unavailable");
}

}  // namespace
}  // namespace vk::app
