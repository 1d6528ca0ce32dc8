#pragma once
// An application with a headless "main" window and a registered engine
// lifecycle, a sidecar of its own whose launcher sees a temporary install
// folder and an environment of the test's choosing, and children that are
// scripted streams with fake handles.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base_publication.hpp"
#include "engine/launcher.hpp"
#include "engine/lifecycle.hpp"
#include "engine/output_reader.hpp"
#include "engine/sidecar.hpp"
#include "framework/command_table.hpp"
#include "platform/child_process.hpp"
#include "platform/file_system.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::engine::testing {

using vk::testing::kHangBound;
using vk::testing::wait_until;

// A one-shot signal with a bounded wait.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  [[nodiscard]] bool wait(std::chrono::milliseconds bound = kHangBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A scripted stream the test and a reader task share.
class SharedStream final : public platform::ChildEventStream {
 public:
  explicit SharedStream(std::shared_ptr<platform::ScriptedChildEventStream> stream)
      : stream_(std::move(stream)) {}
  std::optional<platform::ChildEvent> next() override { return stream_->next(); }
  Expected<std::optional<platform::ChildEvent>, platform::StreamTimedOut> next_until(
      std::chrono::steady_clock::time_point deadline) override {
    return stream_->next_until(deadline);
  }

 private:
  std::shared_ptr<platform::ScriptedChildEventStream> stream_;
};

inline platform::ChildEvent out(std::string line) { return platform::StdoutLine{std::move(line)}; }
inline platform::ChildEvent err(std::string line) { return platform::StderrLine{std::move(line)}; }
inline platform::ChildEvent terminated() { return platform::ChildTerminated{}; }

// What a fake child does when killed.
enum class OnKill {
  Report,  // ends its stream with a termination report, as a real kill does
  Silent,  // succeeds; the test reports the termination later
  Fail,    // fails (as for a child already gone); the test reports it later
};

// The fake children, by start order (their index), and the kills they
// received.
class FakeChildren : public std::enable_shared_from_this<FakeChildren> {
 public:
  struct Child {
    std::shared_ptr<platform::ScriptedChildEventStream> stream;
    platform::ChildCommand command;
    OnKill on_kill = OnKill::Report;
    bool terminated = false;
  };

  // Runs inside the start seam after the child exists, before the launcher
  // registers it: a test may hold the launch there.
  std::function<void(std::size_t index)> on_start;
  bool fail_start = false;

  // A handle for a child made by the test itself (not through the launcher).
  std::unique_ptr<EngineChildHandle> add(OnKill on_kill = OnKill::Report) {
    std::lock_guard lock(mutex_);
    children_.push_back(Child{std::make_shared<platform::ScriptedChildEventStream>(),
                              platform::ChildCommand("none"), on_kill});
    return std::make_unique<Handle>(shared_from_this(), children_.size() - 1);
  }
  std::unique_ptr<platform::ChildEventStream> stream_of(std::size_t index) {
    std::lock_guard lock(mutex_);
    return std::make_unique<SharedStream>(children_.at(index).stream);
  }

  Expected<StartedEngineChild, std::error_code> start(const platform::ChildCommand& command) {
    if (fail_start) return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      children_.push_back(Child{std::make_shared<platform::ScriptedChildEventStream>(), command});
      index = children_.size() - 1;
    }
    if (on_start) on_start(index);
    StartedEngineChild started;
    started.events = stream_of(index);
    started.handle = std::make_unique<Handle>(shared_from_this(), index);
    return started;
  }

  void push(std::size_t index, platform::ChildEvent event) {
    std::shared_ptr<platform::ScriptedChildEventStream> stream;
    {
      std::lock_guard lock(mutex_);
      Child& child = children_.at(index);
      if (std::holds_alternative<platform::ChildTerminated>(event)) {
        if (child.terminated) return;
        child.terminated = true;
      }
      stream = child.stream;
    }
    stream->push(std::move(event));
  }
  // Reports the termination of every child not yet reported, so no reader
  // and no stop procedure is left waiting.
  void terminate_all() {
    for (std::size_t index = 0; index < count(); ++index) push(index, terminated());
  }

  [[nodiscard]] std::size_t count() const {
    std::lock_guard lock(mutex_);
    return children_.size();
  }
  [[nodiscard]] platform::ChildCommand command(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return children_.at(index).command;
  }
  [[nodiscard]] std::vector<std::size_t> kills() const {
    std::lock_guard lock(mutex_);
    return kills_;
  }

 private:
  class Handle final : public EngineChildHandle {
   public:
    Handle(std::shared_ptr<FakeChildren> owner, std::size_t index)
        : owner_(std::move(owner)), index_(index) {}
    Expected<void, std::error_code> kill() override { return owner_->kill(index_); }

   private:
    std::shared_ptr<FakeChildren> owner_;
    std::size_t index_;
  };

  Expected<void, std::error_code> kill(std::size_t index) {
    OnKill on_kill = OnKill::Report;
    {
      std::lock_guard lock(mutex_);
      kills_.push_back(index);
      on_kill = children_.at(index).on_kill;
    }
    if (on_kill == OnKill::Fail)
      return unexpected(std::make_error_code(std::errc::no_such_process));
    if (on_kill == OnKill::Report) push(index, terminated());
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<Child> children_;
  std::vector<std::size_t> kills_;
};

// What the lifecycle holds, copied under its lock.
struct LifecycleView {
  std::optional<std::uint64_t> current;
  std::uint64_t in_flight = 0;
  std::vector<std::uint64_t> children;
  std::vector<std::uint64_t> terminating;
  bool stopping = false;
};

inline LifecycleView view(EngineLifecycleState& state) {
  MutexLock lock(state.mutex);
  LifecycleView seen;
  seen.current = state.current_generation;
  seen.in_flight = state.spawns_in_flight;
  for (const auto& entry : state.children) seen.children.push_back(entry.first);
  seen.terminating.assign(state.terminating.begin(), state.terminating.end());
  seen.stopping = state.stopping;
  return seen;
}

inline framework::WindowSettings window(std::string label) {
  framework::WindowSettings settings;
  settings.label = std::move(label);
  return settings;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    std::filesystem::create_directories(bin_folder());
    table_.add("engine_base", framework::CommandKind::Sync,
               engine_base_command(sidecar_.endpoint()));
    vk::testing::TestAppOptions options;
    options.windows.push_back(window("main"));
    app_ = vk::testing::make_test_app(table_, std::move(options));
    app_->start();
    app_->states().manage(std::make_unique<EngineLifecycleState>());
  }

  ~EngineTest() override {
    // Every reader the launcher started ends, so the runtime can go.
    children_->terminate_all();
    app_.reset();
  }

  // The install: <root>/bin is the executable's folder and, unless a test
  // changes it, the resource folder.
  [[nodiscard]] std::filesystem::path root() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path bin_folder() const { return root() / "bin"; }
  static void put_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    vk::testing::write_file(path, "// engine\n");
  }
  // The script in the second place the launcher looks: <bin>/engine-runtime.
  std::filesystem::path install_script() const {
    const auto script = bin_folder() / "engine-runtime" / "engine.cjs";
    put_file(script);
    return script;
  }

  [[nodiscard]] framework::AppHandle handle() const { return app_->handle(); }
  [[nodiscard]] EngineLifecycleState& lifecycle() const {
    return app_->states().state<EngineLifecycleState>();
  }
  [[nodiscard]] EngineEndpoint& endpoint() { return sidecar_.endpoint(); }
  void launch() { launch_engine(handle(), sidecar_); }

  // Starts a reader task for the fake child `index` under `generation`, as
  // the launcher would.
  void spawn_reader(std::size_t index, std::uint64_t generation) {
    app_->runtime().spawn(
        [app = handle(), endpoint = &endpoint(), events = children_->stream_of(index), generation] {
          read_engine_events(app, *endpoint, *events, generation);
        });
  }

  // The scripts evaluated in "main" so far, after running what was queued.
  std::vector<std::string> main_scripts() { return vk::testing::evaluated_scripts(*app_, "main"); }

  EngineLaunchSeams seams() {
    EngineLaunchSeams seams;
    seams.executable_path = [this]() -> Expected<std::filesystem::path, std::error_code> {
      if (!executable_known_) return unexpected(std::make_error_code(std::errc::io_error));
      return bin_folder() / "vk-shell";
    };
    seams.resource_dir =
        [this](const framework::AppHandle&) -> Expected<std::filesystem::path, std::string> {
      if (!resource_dir_) return unexpected(std::string("no resource folder"));
      return *resource_dir_;
    };
    seams.exists = [](const std::filesystem::path& path) {
      return platform::exists_following_links(path);
    };
    seams.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto found = environment_.find(std::string(name));
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    };
    seams.sidecar_command = [this](std::string_view name) {
      return platform::SidecarFolder(bin_folder()).command(name);
    };
    seams.start = [children = children_](const platform::ChildCommand& command) {
      return children->start(command);
    };
    return seams;
  }

  vk::testing::TempDir dir_;
  bool executable_known_ = true;
  std::optional<std::filesystem::path> resource_dir_ = dir_.path() / "bin";
  std::map<std::string, std::string> environment_;
  std::shared_ptr<FakeChildren> children_ = std::make_shared<FakeChildren>();
  EngineSecrets secrets_;
  EngineSidecar sidecar_{secrets_, seams()};
  framework::CommandTable table_;
  std::unique_ptr<framework::App> app_;
};

}  // namespace vk::engine::testing
