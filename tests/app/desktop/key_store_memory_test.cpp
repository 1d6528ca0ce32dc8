// The key-store commands when memory runs out inside one of them: it answers
// its failure value and the commands behind it still run. This program
// replaces the global allocation functions (support/allocation_failures).
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/desktop/key_store.hpp"
#include "app/desktop/store_state.hpp"
#include "framework/command_table.hpp"
#include "held_job.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "support/allocation_failures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::app {
namespace {

namespace fs = std::filesystem;

using Command = void (*)(framework::Invocation);

class KeyStoreOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Half a megabyte of another member: reading the file needs allocations
    // of that size, which the runner's thread is refused below.
    fs::create_directories(state_folder_);
    testing::write_file(state_folder_ / "store.json",
                        R"({"vk-orvane-ai":"o","pad":")" + std::string(512 * 1024, 'p') + "\"}");
  }

  // Calls the command as the router would, on this thread; the answer comes
  // from the queue's runner.
  std::future<framework::Answer> call(Command command, const char* name, nlohmann::json args) {
    auto answered = std::make_shared<std::promise<framework::Answer>>();
    auto answer = answered->get_future();
    command(framework::Invocation(app_->handle(), name, std::move(args), std::string("main"),
                                  framework::Responder([answered](framework::Answer given) {
                                    answered->set_value(std::move(given));
                                  })));
    return answer;
  }

  testing::TempDir dir_;
  fs::path state_folder_ = dir_ / "Documents" / "Velkor Orvane" / ".state";
  framework::CommandTable table_;
  std::unique_ptr<framework::App> app_ = testing::make_test_app(table_, [this] {
    testing::TestAppOptions options;
    options.configure = [this](framework::Builder& builder) {
      builder.paths(
          framework::PathResolver::Overrides{dir_ / "app", dir_ / "Documents", std::nullopt});
      builder.manage(
          std::make_unique<StoreState>(std::make_shared<platform::InMemoryCredentialStore>()));
    };
    return options;
  }());
  StoreState& state_ = *app_->handle().try_state<StoreState>();
};

TEST_F(KeyStoreOutOfMemory, ACommandThatThrowsAnswersItsFailureValueAndTheQueueGoesOn) {
  struct Case {
    Command command;
    const char* name;
    nlohmann::json args;
    framework::Answer failure;
  };
  const Case cases[] = {
      {vk_store_get, "vk_store_get", {{"key", "vk-orvane-ai"}}, {true, "null"}},
      {vk_store_set,
       "vk_store_set",
       {{"key", "vk-astrologer-session"}, {"value", "v"}},
       {true, "false"}},
      {vk_store_delete,
       "vk_store_delete",
       {{"key", "vk-client-data-key"}},
       {false, R"("Native secure storage deletion failed")"}},
      {vk_secret_get_or_create,
       "vk_secret_get_or_create",
       nlohmann::json::object(),
       {true, "null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner is held while the command queues behind a job that makes
    // its thread run out of memory for large allocations, and ahead of one
    // that gives it back: the same runner runs all three, in that order.
    HeldJob held;
    ASSERT_TRUE(held.hold(app_->handle().runtime(), state_.commands));
    state_.commands.submit(app_->handle().runtime(),
                           [](JobStart) { testing::t_failing_size = std::size_t{256} << 10; });
    auto answer = call(c.command, c.name, c.args);
    state_.commands.submit(app_->handle().runtime(), [](JobStart) { testing::t_failing_size = 0; });
    held.release();
    const framework::Answer got = testing::get_within(std::move(answer), c.name);
    EXPECT_EQ(got.ok, c.failure.ok);
    EXPECT_EQ(got.json, c.failure.json);
  }

  // The queue still runs commands, and with memory back the file moves in.
  const framework::Answer got =
      testing::get_within(call(vk_store_get, "vk_store_get", {{"key", "vk-orvane-ai"}}), "get");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, R"("o")");
}

}  // namespace
}  // namespace vk::app
