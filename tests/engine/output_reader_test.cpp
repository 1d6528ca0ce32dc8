// The reader task over scripted streams, and `engine_base`.
#include "engine/output_reader.hpp"

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base_publication.hpp"
#include "engine_fixture.hpp"
#include "framework/invoke.hpp"
#include "support/wait.hpp"

namespace vk::engine::testing {
namespace {

std::string ready(std::uint16_t port) {
  return R"(VK_ENGINE_READY {"port":)" + std::to_string(port) + "}";
}

class EngineOutputReader : public EngineTest {
 protected:
  // Runs the reader on the test thread until the script ends, so callers can assert right after it
  // without waiting.
  void read(std::uint64_t generation, std::vector<platform::ChildEvent> events) {
    platform::ScriptedChildEventStream stream(std::move(events));
    read_engine_events(handle(), endpoint(), stream, generation);
  }
  // With `current` false the child is registered beside the current generation, as one left over
  // from an earlier launch.
  void register_child(std::uint64_t generation, bool current) {
    MutexLock lock(lifecycle().mutex);
    lifecycle().children.emplace(generation, children_->add());
    if (current) lifecycle().current_generation = generation;
  }
};

// Port 0 means no announced engine and maps to the in-process text, which is why withdrawing a
// port later produces `engine_base_script(0)`.
TEST(EngineBaseText, IsTheLoopbackUrlOrInProcess) {
  EXPECT_EQ(format_engine_base(0), "in-process");
  EXPECT_EQ(format_engine_base(1), "https://127.0.0.1:1");
  EXPECT_EQ(format_engine_base(8443), "https://127.0.0.1:8443");
  EXPECT_EQ(format_engine_base(65535), "https://127.0.0.1:65535");
  EXPECT_EQ(engine_base_script(8443),
            "delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = "
            "\"https://127.0.0.1:8443\";");
  EXPECT_EQ(engine_base_script(0),
            "delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = \"in-process\";");
}

// Only the first `ready(8443)` counts. The stderr line, the plain text and port 0 are passed over
// before it; afterwards the repeat, 9000 and the array form with 9001 find a port already set. One
// script therefore reaches the main window.
TEST_F(EngineOutputReader, FirstPortOfTheNewestLaunchIsPublishedOnce) {
  endpoint().replace_for_testing({5, 0});
  read(5, {err(ready(7000)), out("listening"), out(ready(0)), out(ready(8443)),
           out(ready(8443) + " \r"), out(ready(9000)), out("VK_ENGINE_READY [9001]")});
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{5, 8443}));
  EXPECT_EQ(main_scripts(), std::vector<std::string>{engine_base_script(8443)});
}

TEST_F(EngineOutputReader, ArrayFormAnnouncesToo) {
  endpoint().replace_for_testing({5, 0});
  read(5, {out("VK_ENGINE_READY  [8443] ")});
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{5, 8443}));
}

// The endpoint belongs to generation 6 while the reader serves 5, so the mismatch stops both the
// announcement and the withdrawal, and no script is sent.
TEST_F(EngineOutputReader, AnnouncementAfterANewerLaunchChangesNothing) {
  endpoint().replace_for_testing({6, 0});
  read(5, {out(ready(8443)), terminated()});
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{6, 0}));
  EXPECT_TRUE(main_scripts().empty());
}

// The owner's report sets the port back to 0 but keeps generation 5, and sends a second script for
// the in-process base. The 9000 line after the report has no effect, though the port is 0 again by
// then.
TEST_F(EngineOutputReader, TerminationOfTheOwnerWithdrawsThePortAndTheChild) {
  endpoint().replace_for_testing({5, 0});
  register_child(5, /*current=*/true);
  read(5, {out(ready(8443)), terminated(), out(ready(9000))});
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{5, 0}));
  EXPECT_EQ(main_scripts(),
            (std::vector<std::string>{engine_base_script(8443), engine_base_script(0)}));
  const LifecycleView seen = view(lifecycle());
  EXPECT_TRUE(seen.children.empty());
  EXPECT_FALSE(seen.current);
}

// The reader needs its own thread here because the endpoint has to change hands between its
// announcement and its termination report.
TEST_F(EngineOutputReader, TerminationOfAStaleChildLeavesTheEndpointButClearsTheChild) {
  endpoint().replace_for_testing({5, 0});
  register_child(5, /*current=*/true);
  register_child(4, /*current=*/false);
  {
    MutexLock lock(lifecycle().mutex);
    lifecycle().terminating.insert(3);
  }
  platform::ScriptedChildEventStream stream;
  stream.push(out(ready(8443)));
  std::thread reader([&] { read_engine_events(handle(), endpoint(), stream, 5); });
  // Port 8443 must be in place before the endpoint is replaced; otherwise the reader would find
  // generation 6 and never publish the script expected below.
  ASSERT_TRUE(wait_until([&] { return endpoint().snapshot().port == 8443; }));
  endpoint().replace_for_testing({6, 9000});  // a newer launch, already announced
  stream.push(terminated());
  vk::testing::join_within(reader, "the reader thread");
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{6, 9000}));
  EXPECT_EQ(main_scripts(), std::vector<std::string>{engine_base_script(8443)});
  // Child bookkeeping goes by the reader's own generation, not the endpoint's owner: 5 is removed
  // and is no longer current, while 4 and the already killed 3 stay.
  const LifecycleView seen = view(lifecycle());
  EXPECT_EQ(seen.children, std::vector<std::uint64_t>{4});
  EXPECT_EQ(seen.terminating, std::vector<std::uint64_t>{3});
  EXPECT_FALSE(seen.current);
}

// Generation 5 is already in `terminating` with no entry in `children`, so the stop has nothing to
// kill and only waits. The reader's report empties the set and wakes it, while the endpoint of
// generation 6 stays as it was.
TEST_F(EngineOutputReader, TerminationOfAKilledChildWakesTheStopProcedure) {
  endpoint().replace_for_testing({6, 0});
  {
    MutexLock lock(lifecycle().mutex);
    lifecycle().terminating.insert(5);
  }
  auto stopped = std::async(std::launch::async, [this] { stop_engine_lifecycle(handle()); });
  // Waiting for the flag proves the stop has begun, so the timeout check below is not met merely
  // by a thread that has yet to run.
  ASSERT_TRUE(wait_until([&] { return is_engine_stopping(lifecycle()); }));
  // It cannot return while 5 is still being stopped.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  read(5, {terminated()});
  vk::testing::get_within(std::move(stopped), "the stop");
  EXPECT_TRUE(view(lifecycle()).terminating.empty());
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{6, 0}));
}

// Only a termination report retires a child or withdraws its port. A stream that just ends leaves
// both, since it does not show that the process is gone.
TEST_F(EngineOutputReader, EndOfStreamWithoutReportChangesNothing) {
  endpoint().replace_for_testing({5, 0});
  register_child(5, /*current=*/true);
  read(5, {out(ready(8443))});
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{5, 8443}));
  EXPECT_EQ(view(lifecycle()).children, std::vector<std::uint64_t>{5});
}

// Publishing the port must not depend on a main window: the endpoint goes to 8443 and back to 0
// with no window to receive a script.
TEST(EngineOutputReaderWithoutMain, TheEndpointStillChanges) {
  framework::CommandTable table;
  auto app = vk::testing::make_test_app(table);
  app->start();
  EngineEndpoint endpoint;
  endpoint.replace_for_testing({2, 0});
  platform::ScriptedChildEventStream stream({out(ready(8443))});
  read_engine_events(app->handle(), endpoint, stream, 2);
  EXPECT_EQ(endpoint.snapshot(), (EngineEndpointSnapshot{2, 8443}));
  // A second reader of generation 2 finds 8443 already published, so its first line is a repeat
  // and its report does the withdrawal.
  platform::ScriptedChildEventStream ending({out(ready(8443)), terminated()});
  read_engine_events(app->handle(), endpoint, ending, 2);
  EXPECT_EQ(endpoint.snapshot(), (EngineEndpointSnapshot{2, 0}));
  // Queued work is run first, so the empty record cannot be due to a script still pending.
  app->run_pending();
  EXPECT_TRUE(vk::testing::headless(*app).records().empty());
}

// `base` and `port` must agree in each answer, before and after the announcement. The answer is
// the same for the main window, another window and a caller with no window.
TEST_F(EngineOutputReader, EngineBaseAnswersEveryCallerFromOneSnapshot) {
  const auto call = [this](std::optional<std::string> window) {
    return framework::invoke(*app_, "engine_base", nlohmann::json::object(), std::move(window));
  };
  for (const auto& caller : {std::optional<std::string>("main"),
                             std::optional<std::string>("call-1"), std::optional<std::string>()}) {
    EXPECT_EQ(call(caller), R"({"base":"in-process","port":0})");
  }
  endpoint().replace_for_testing({1, 0});
  read(1, {out(ready(8443))});
  for (const auto& caller : {std::optional<std::string>("main"),
                             std::optional<std::string>("call-1"), std::optional<std::string>()}) {
    EXPECT_EQ(call(caller), R"({"base":"https://127.0.0.1:8443","port":8443})");
  }
}

}  // namespace
}  // namespace vk::engine::testing
