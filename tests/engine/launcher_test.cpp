// The launcher over a temporary install folder and fake children.
#include "engine/launcher.hpp"

#include <future>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "platform/file_system.hpp"
#include "platform/path_text.hpp"
#include "support/wait.hpp"

namespace vk::engine::testing {
namespace {

namespace fs = std::filesystem;

// Drives launch() with fake children that record the command they were started with. Child indexes
// count starts from 0, while generations count launches from 1, so the two drift apart as soon as
// a launch starts no child.
class EngineLauncher : public EngineTest {
 protected:
  // The script path the child `index` was started on.
  std::string script_of(std::size_t index) const {
    // A wrong argument count comes back as readable text, so the comparison fails with a useful
    // message instead of reading past the end.
    const auto args = children_->command(index).args();
    return args.size() == 1 ? args[0] : "<" + std::to_string(args.size()) + " arguments>";
  }
  std::string variable_of(std::size_t index, std::string_view name) const {
    // Held in a local so that the command outlives the loop over its variables.
    const platform::ChildCommand command = children_->command(index);
    for (const auto& [key, value] : command.variables()) {
      if (key == name) return std::string(value);
    }
    // Tells a variable that was never passed from one passed with an empty value.
    return "<unset>";
  }
};

TEST_F(EngineLauncher, TakesTheFirstOfTheFiveScriptPlacesKeepingDotDot) {
  resource_dir_ = root() / "res";
  const fs::path script(kEngineScriptName);
  // From the last place to the first: each launch finds the newest file
  // placed, since it comes earlier in the order.
  const std::vector<fs::path> places = {
      root() / "res" / "engine-runtime" / script,
      root() / "res" / "resources" / "engine-runtime" / script,
      bin_folder() / ".." / "Resources" / "engine-runtime" / script,
      bin_folder() / "engine-runtime" / script,
      bin_folder() / "resources" / "engine-runtime" / script,
  };
  // The files stay in place from turn to turn, so at turn i there are i + 1 candidates and the
  // newest must win. On the last turn all five exist and "resources" beside the program is chosen.
  for (std::size_t i = 0; i < places.size(); ++i) {
    SCOPED_TRACE(places[i].string());
    put_file(places[i]);
    launch();
    ASSERT_EQ(children_->count(), i + 1);
    // Compared as text, so a launcher that normalised the path would fail at the third place,
    // where "bin/.." must survive.
    EXPECT_EQ(script_of(i), platform::utf8_path(places[i]));
    EXPECT_EQ(children_->command(i).folder(), places[i].parent_path());
    EXPECT_EQ(children_->command(i).program(), bin_folder() / "vk-engine");
  }
}

TEST_F(EngineLauncher, SkipsThePlacesItCannotResolve) {
  put_file(bin_folder() / "engine-runtime" / "engine.cjs");
  put_file(root() / "res" / "engine-runtime" / "engine.cjs");
  resource_dir_ = root() / "res";
  // The script beside the program exists, but with the executable's path unknown its three places
  // cannot be formed, and the search goes on to the resource folder.
  executable_known_ = false;
  launch();
  ASSERT_EQ(children_->count(), 1u);
  EXPECT_EQ(script_of(0), platform::utf8_path(root() / "res" / "engine-runtime" / "engine.cjs"));

  // Now neither folder is known. No second child starts, yet the generation still moves to 2.
  resource_dir_.reset();
  launch();
  EXPECT_EQ(children_->count(), 1u);
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{2, 0}));
}

TEST_F(EngineLauncher, GivesTheSevenVariablesInOrder) {
  install_script();
  launch();
  ASSERT_EQ(children_->count(), 1u);
  const platform::ChildCommand command = children_->command(0);
  std::vector<std::string> names;
  for (const auto& variable : command.variables()) names.emplace_back(variable.first);
  // The whole list is compared, so an extra, missing or reordered variable fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"VK_EPHE_PATH", "VK_ENGINE_PORT", "VK_ENGINE_TOKEN",
                                             "VK_ENGINE_TLS_CERT", "VK_ENGINE_TLS_KEY",
                                             "VK_ENGINE_DEV", "NODE_OPTIONS"}));
  EXPECT_EQ(variable_of(0, "VK_ENGINE_PORT"), "0");
  EXPECT_EQ(variable_of(0, "VK_ENGINE_TOKEN"), secrets_.token());
  EXPECT_EQ(variable_of(0, "VK_ENGINE_TLS_CERT"), secrets_.tls_identity().certificate_pem);
  EXPECT_EQ(variable_of(0, "VK_ENGINE_TLS_KEY"), secrets_.tls_identity().private_key_pem.view());
  EXPECT_EQ(variable_of(0, "VK_ENGINE_DEV"), "0");
  EXPECT_EQ(variable_of(0, "NODE_OPTIONS"), "--max-old-space-size=4096");
}

TEST_F(EngineLauncher, ChoosesTheEphemerisFolder) {
  install_script();
  struct Case {
    bool beside;
    std::optional<std::string> configured;
    std::string expected;
  };
  const std::string beside = platform::utf8_path(bin_folder() / "engine-ephe").value();
  // A folder beside the program beats the configured path, which beats the default. An empty
  // configured value counts as set and is passed on as empty. The cases with the folder come last
  // because, once created, it stays for the turns that follow.
  const Case cases[] = {
      {false, std::nullopt, "C:/Velkor/sweph200"},
      {false, "", ""},
      {false, "/opt/ephe", "/opt/ephe"},
      {true, "/opt/ephe", beside},
      {true, std::nullopt, beside},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].beside) fs::create_directories(beside);
    // Removes the previous turn's value, so that nullopt really means unset.
    environment_.erase("VK_EPHE_PATH");
    if (cases[i].configured) environment_["VK_EPHE_PATH"] = *cases[i].configured;
    launch();
    ASSERT_EQ(children_->count(), i + 1);
    EXPECT_EQ(variable_of(i, "VK_EPHE_PATH"), cases[i].expected);
  }
}

// Three launches, one child: the second finds no script and the third fails to start. The
// generation reaches 3 and port 0 is published three times, but generation 1 remains the current
// child and is not killed.
TEST_F(EngineLauncher, WithoutAChildTheGenerationStillMovesAndTheCurrentChildStays) {
  install_script();
  launch();
  ASSERT_EQ(children_->count(), 1u);
  fs::remove(bin_folder() / "engine-runtime" / "engine.cjs");
  launch();  // no script
  children_->fail_start = true;
  install_script();
  launch();  // the start fails
  EXPECT_EQ(children_->count(), 1u);
  EXPECT_TRUE(children_->kills().empty());
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{3, 0}));
  const LifecycleView seen = view(lifecycle());
  EXPECT_EQ(seen.current, 1u);
  EXPECT_EQ(seen.children, std::vector<std::uint64_t>{1});
  // A launch that ends early must also give back its in-flight count, since a stop waits for
  // launches that are still counted.
  EXPECT_EQ(seen.in_flight, 0u);
  EXPECT_EQ(main_scripts(), std::vector<std::string>(3, engine_base_script(0)));
}

TEST_F(EngineLauncher, DoesNothingWhileStopping) {
  install_script();
  {
    // Sets the flag by hand under the lock that guards it, so the test sees the effect of the flag
    // alone, without the rest of a stop.
    MutexLock lock(lifecycle().mutex);
    lifecycle().stopping = true;
  }
  // The launch turns back before its first visible step: no new generation, no script for the
  // window, no child.
  launch();
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{0, 0}));
  EXPECT_EQ(children_->count(), 0u);
  EXPECT_TRUE(main_scripts().empty());
  EXPECT_EQ(view(lifecycle()).in_flight, 0u);
}

TEST(EngineLauncherWithoutLifecycle, DoesNothing) {
  framework::CommandTable table;
  auto app = vk::testing::make_test_app(table);
  EngineSecrets secrets;
  EngineSidecar sidecar(secrets, EngineLaunchSeams::platform());
  // No EngineLifecycleState was registered with this app, so the launch returns without moving the
  // generation.
  launch_engine(app->handle(), sidecar);
  EXPECT_EQ(sidecar.endpoint().snapshot(), (EngineEndpointSnapshot{0, 0}));
}

TEST(EngineLaunchSeams, TheSidecarIsTheProgramFileBesideTheExecutable) {
  const auto command = EngineLaunchSeams::platform().sidecar_command(kEngineProgramName);
  ASSERT_TRUE(command.has_value());
  const auto executable = platform::executable_path();
  ASSERT_TRUE(executable.has_value());
  // With ".exe" on Windows, where nothing adds it later.
  EXPECT_EQ(command->program(),
            executable->parent_path() / ("vk-engine" + std::string(platform::kProgramSuffix)));
}

TEST_F(EngineLauncher, GenerationWrapsToOne) {
  // Adding one to the largest value would give 0, the generation an endpoint has before its first
  // launch. The count therefore skips to 1, and the old port 8443 is cleared as on any launch.
  endpoint().replace_for_testing({std::numeric_limits<std::uint64_t>::max(), 8443});
  launch();
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{1, 0}));
}

TEST_F(EngineLauncher, AnOverlappedLaunchIsRetiredAndTheNewerOneReplacesTheOld) {
  install_script();
  launch();  // P: generation 1, child 0
  Gate reached;
  Gate release;
  // Set after the first launch, so child 0 has started normally. Only child 1 is held inside its
  // start; child 2 must pass freely, because it is launched on this thread, which later opens the
  // gate.
  children_->on_start = [&](std::size_t index) {
    if (index != 1) return;
    reached.open();
    ASSERT_TRUE(release.wait());
  };
  std::thread a([this] { launch(); });  // A: generation 2, child 1, held
  ASSERT_TRUE(reached.wait());
  launch();  // B: generation 3, child 2
  // B replaces P at once. A's child is not touched yet, as A has not come back from its start to
  // register it.
  EXPECT_EQ(children_->kills(), std::vector<std::size_t>{0});
  // A now returns with generation 2 while the endpoint is at 3, so it retires its own child
  // instead of replacing B's.
  release.open();
  vk::testing::join_within(a, "the first start");
  EXPECT_EQ(children_->kills(), (std::vector<std::size_t>{0, 1}));
  // Both retired children's readers report their ends.
  ASSERT_TRUE(wait_until([&] { return view(lifecycle()).terminating.empty(); }));
  const LifecycleView seen = view(lifecycle());
  EXPECT_EQ(seen.current, 3u);
  EXPECT_EQ(seen.children, std::vector<std::uint64_t>{3});
  EXPECT_EQ(seen.in_flight, 0u);
  EXPECT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{3, 0}));
  // B's child announces; A's could not have.
  children_->push(2, out(R"(VK_ENGINE_READY {"port":8443})"));
  ASSERT_TRUE(wait_until([&] { return endpoint().snapshot().port == 8443; }));
}

TEST_F(EngineLauncher, ALaunchThatFindsStoppingAtRegistrationIsLeftForTheStop) {
  install_script();
  Gate reached;
  Gate release;
  // Holds the launch between starting the child and registering it, the gap in which the flag is
  // raised below.
  children_->on_start = [&](std::size_t) {
    reached.open();
    ASSERT_TRUE(release.wait());
  };
  std::thread a([this] { launch(); });
  ASSERT_TRUE(reached.wait());
  {
    MutexLock lock(lifecycle().mutex);
    lifecycle().stopping = true;
  }
  release.open();
  vk::testing::join_within(a, "the first start");
  LifecycleView seen = view(lifecycle());
  // The child is registered so that the stop can find it, but it is never made current and the
  // launch does not kill it itself.
  EXPECT_EQ(seen.children, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(seen.current);
  EXPECT_TRUE(children_->kills().empty());
  // The stop still does its work although the flag was already set: it kills the registered child
  // and waits until both lists are empty.
  stop_engine_lifecycle(handle());
  EXPECT_EQ(children_->kills(), std::vector<std::size_t>{0});
  seen = view(lifecycle());
  EXPECT_TRUE(seen.children.empty());
  EXPECT_TRUE(seen.terminating.empty());
}

TEST_F(EngineLauncher, TheStopWaitsOutALaunchInFlightAndKillsItsChild) {
  install_script();
  Gate reached;
  Gate release;
  children_->on_start = [&](std::size_t) {
    reached.open();
    ASSERT_TRUE(release.wait());
  };
  std::thread a([this] { launch(); });
  ASSERT_TRUE(reached.wait());
  // The stop runs on another thread because it blocks until the held launch is finished, and this
  // thread has to open the gate.
  auto stopped = std::async(std::launch::async, [this] { stop_engine_lifecycle(handle()); });
  // Waits for the flag first, so that the check after it looks at a stop that has begun and not at
  // one still to be scheduled.
  ASSERT_TRUE(wait_until([&] { return is_engine_stopping(lifecycle()); }));
  // A wait of zero only asks for the state: the stop has not returned, because one launch is still
  // in flight.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.open();
  vk::testing::join_within(a, "the first start");
  vk::testing::get_within(std::move(stopped), "the stop");
  // The child that was mid-start when the stop began is killed exactly once and not left running.
  EXPECT_EQ(children_->kills(), std::vector<std::size_t>{0});
  const LifecycleView seen = view(lifecycle());
  EXPECT_TRUE(seen.children.empty());
  EXPECT_TRUE(seen.terminating.empty());
  EXPECT_EQ(seen.in_flight, 0u);
  // Nothing launches afterwards.
  launch();
  EXPECT_EQ(children_->count(), 1u);
}

}  // namespace
}  // namespace vk::engine::testing
