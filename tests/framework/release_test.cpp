// What a call brought from its page is never freed on the main thread,
// whatever becomes of the call: refused by the access layer or as unknown,
// answered at once by a main-thread command or a builtin, refused by its own
// command's parameter check. It goes to the back end's release when the back
// end gives one, otherwise to the application's own releaser; what a command
// takes to a worker is freed there, and what frees in a moment is freed where
// it is. Which thread freed what is counted by the program's replaced
// operator delete (support/thread_frees.hpp), never timed.
#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/command_table.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/params.hpp"
#include "support/eventually.hpp"
#include "support/thread_frees.hpp"

namespace vk::framework {
namespace {

// Keys enough that freeing them is a block each, far above what the main
// thread frees of its own around one call.
constexpr std::size_t kKeys = 100'000;

nlohmann::json many_keys(std::size_t count) {
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t i = 0; i < count; ++i) object["key-" + std::to_string(i)] = 0;
  return object;
}

// What a back end's release was handed, kept until the test looks.
struct Handed {
  std::mutex mutex;
  std::vector<Arguments> arguments;
  std::vector<std::thread::id> threads;
};

// An application on the headless back end whose test thread is the main
// thread: "answer" answers at once on it, "refuse_name" refuses its
// argument `name` unless it is text, "worker" answers on a worker. The
// access layer admits the application's commands and "plugin:app|version",
// and refuses "refused_by_access".
std::unique_ptr<App> release_app(CommandTable& table) {
  table.add("answer", CommandKind::Sync,
            [](Invocation invocation) { std::move(invocation.responder()).resolve("null"); });
  table.add("refuse_name", CommandKind::Sync, [](Invocation invocation) {
    auto name = required_arg<std::string>(invocation, "name");
    if (!name) return reject_parameter_error(invocation, name.error());
    std::move(invocation.responder()).resolve("null");
  });
  table.add("worker", CommandKind::Async,
            [](Invocation invocation) { std::move(invocation.responder()).resolve("null"); });
  Builder builder;
  builder.invoke_handler(table.handler()).backend(std::make_unique<HeadlessBackend>());
  FrameworkContext context;
  context.access = [](const AccessRequest& request) -> AccessDecision {
    if (request.command == "refused_by_access") return unexpected(std::string("refused"));
    if (request.command == "plugin:app|version") return std::vector<std::uint64_t>{};
    return default_access_decision(request);
  };
  return builder.build(std::move(context));
}

TEST(CallRelease, WhatACallBroughtIsFreedOffTheMainThreadWhateverBecomesOfIt) {
  struct Case {
    const char* name;
    std::string command;
    // The call's arguments besides the many keys.
    nlohmann::json extra;
    bool ok;
  };
  const Case cases[] = {
      {"answered at once by a main-thread command", "answer", nullptr, true},
      {"refused by its command's parameter check", "refuse_name", 5, false},
      {"answered at once by a builtin", "plugin:app|version", nullptr, true},
      {"refused by the access layer", "refused_by_access", nullptr, false},
      {"refused as unknown", "no_such_command", nullptr, false},
      {"answered on a worker", "worker", nullptr, true},
  };
  for (const bool back_end_release : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (back_end_release ? ", the back end's release"
                                                           : ", the application's releaser"));
      CommandTable table;
      auto app = release_app(table);
      nlohmann::json arguments = many_keys(kKeys);
      if (!c.extra.is_null()) arguments["name"] = c.extra;
      auto handed = std::make_shared<Handed>();
      // A worker may answer.
      std::promise<Answer> answered;
      std::future<Answer> answer_future = answered.get_future();
      {
        testing::FreeCount frees;
        IpcCall call{
            c.command,
            Arguments(std::move(arguments)),
            "main",
            "main",
            CallOrigin::local_page(),
            Responder([&answered](Answer given) { answered.set_value(std::move(given)); })};
        if (back_end_release) {
          call.release = [handed](Arguments sent, json::RepeatedKeys) {
            std::lock_guard<std::mutex> lock(handed->mutex);
            handed->arguments.push_back(std::move(sent));
            handed->threads.push_back(std::this_thread::get_id());
          };
        }
        app->dispatch_ipc(std::move(call));
        ASSERT_EQ(answer_future.wait_for(testing::kHangBound), std::future_status::ready);
        const Answer answer = answer_future.get();
        EXPECT_EQ(answer.ok, c.ok) << answer.json;
        if (back_end_release && c.command != "worker") {
          std::lock_guard<std::mutex> lock(handed->mutex);
          ASSERT_EQ(handed->arguments.size(), 1U);
          // Handed over on the main thread, which freed none of it.
          EXPECT_EQ(handed->threads.front(), std::this_thread::get_id());
          const auto& kept = std::get<nlohmann::json>(handed->arguments.front());
          EXPECT_GE(kept.size(), kKeys);
        } else {
          // Freed by another thread: a block a key at least.
          EXPECT_TRUE(testing::eventually([&] { return frees.elsewhere().blocks >= kKeys; }))
              << frees.elsewhere().blocks;
        }
        // The main thread freed nothing in proportion to the call.
        EXPECT_LT(frees.here().blocks, kKeys / 10);
      }
      if (c.command == "worker") {
        // A command that ran elsewhere freed its call there.
        std::lock_guard<std::mutex> lock(handed->mutex);
        EXPECT_TRUE(handed->arguments.empty());
      }
    }
  }
}

// A call still queued for the main thread when the exit sequence runs is
// dropped unrun, and what it brought goes off the main thread too.
TEST(CallRelease, ACallDroppedAtTheExitIsFreedOffTheMainThread) {
  CommandTable table;
  auto app = release_app(table);
  app->start();
  std::optional<Answer> answer;
  Arguments arguments(many_keys(kKeys));
  testing::FreeCount frees;
  // The exit comes first: the call waits behind it and is dropped.
  ASSERT_TRUE(app->handle().exit(0));
  app->post_ipc(IpcCall{"answer", std::move(arguments), "main", "main", CallOrigin::local_page(),
                        Responder([&answer](Answer given) { answer = std::move(given); })});
  app->run_pending();
  ASSERT_TRUE(app->outcome().has_value());
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_TRUE(testing::eventually([&] { return frees.elsewhere().blocks >= kKeys; }))
      << frees.elsewhere().blocks;
  EXPECT_LT(frees.here().blocks, kKeys / 10);
}

// A call of a few values costs less to free than to hand over: it is freed
// where it is, and the back end's release is not asked.
TEST(CallRelease, AFewValuesAreFreedWhereTheyAre) {
  CommandTable table;
  auto app = release_app(table);
  for (const char* command : {"answer", "refuse_name", "no_such_command", "refused_by_access"}) {
    SCOPED_TRACE(command);
    bool handed = false;
    std::optional<Answer> answer;
    IpcCall call{command,
                 Arguments(many_keys(8)),
                 "main",
                 "main",
                 CallOrigin::local_page(),
                 Responder([&answer](Answer given) { answer = std::move(given); })};
    call.release = [&handed](Arguments, json::RepeatedKeys) { handed = true; };
    app->dispatch_ipc(std::move(call));
    EXPECT_TRUE(answer.has_value());
    EXPECT_FALSE(handed);
  }
}

}  // namespace
}  // namespace vk::framework
