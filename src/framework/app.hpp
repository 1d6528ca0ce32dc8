#pragma once
// Our stand-in for the desktop web-view application framework: the builder,
// plugins, the application with its main-thread event loop, run events and the
// IPC entry.
//
// `App::run` runs on the thread that becomes the main thread: the configured
// windows, the setup hook, then Ready to every plugin and the callback; the
// loop of queued main-thread work; on exit (last window closed,
// `AppHandle::exit` or `restart`) ExitRequested and Exit to the plugins and
// the callback, then the plugins' clean-up and the windows' end. A restart
// asked for is reported in the outcome; why the run ends, in ExitRequested. An IPC call nobody
// takes is rejected with "Command {} not found", the name as sent.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "common/runtime.hpp"
#include "common/unique_function.hpp"
#include "framework/app_handle.hpp"
#include "framework/backend.hpp"
#include "framework/command_table.hpp"
#include "framework/invocation.hpp"
#include "framework/ipc.hpp"
#include "framework/state_registry.hpp"
#include "framework/window_settings.hpp"

namespace vk::framework {

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  // ExitRequested only: the code asked for, if any.
  std::optional<int> exit_code;
  // ExitRequested only: a restart follows the exit.
  bool restart = false;
  // ExitRequested only: why the run ends, in words on one line ("the last
  // window ("main") was closed", "plugin:process|exit from window "main"",
  // "SIGTERM from process 4242 (bash)"); empty when whoever asked gave none.
  std::string reason{};
};

// A plugin: a name, an initialisation at build time, run events, its own
// commands and a script for every page. Every method runs on the main thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  // At build time, in registration order. `settings` is the plugin's entry of
  // the configuration (null when none). An error fails the build.
  virtual Expected<void, std::string> initialize(const AppHandle& app,
                                                 const nlohmann::json& settings);
  // Every run event, before the application's callback.
  virtual void on_event(const AppHandle& app, const RunEvent& event);
  // A call "plugin:<name>|<command>" that the access layer admitted; the
  // invocation's command() is <command>. True when taken: the plugin then
  // answers it. False leaves the invocation untouched and unanswered.
  virtual bool handle(Invocation& invocation);
  // A script added to every page at document start; empty for none.
  [[nodiscard]] virtual std::string page_script() const;
  // After the Exit event has passed the plugins and the callback.
  virtual void cleanup(const AppHandle& app);
};

// Runs on the main thread once the configured windows exist; an error ends the
// process with "Failed to setup app: error encountered during setup hook: ".
using SetupHook = UniqueFunction<Expected<void, std::string>(const AppHandle&)>;
using RunCallback = std::function<void(const AppHandle&, const RunEvent&)>;
// Serves a path of the application's own scheme (pages with their policy).
using AssetHandler = std::function<AssetResponse(std::string_view url_path)>;

// What the framework takes from the application's configuration.
struct FrameworkContext {
  std::string identifier = "com.velkor.orvane";
  std::string product_name = "Velkor Orvane";
  std::string version;
  std::vector<WindowSettings> windows;
  // Empty: `default_access_decision`.
  AccessHook access;
  // Empty: every asset request answers 404.
  AssetHandler assets;
  // Plugin name to its settings.
  std::map<std::string, nlohmann::json, std::less<>> plugin_settings;
};

struct RunOutcome {
  int exit_code = 0;
  bool restart = false;
  // Set by whoever tears the application down (the start routine): work the
  // runtime abandoned may still be running, so the process must end without
  // exit-time clean-up (see platform::end_this_process_now).
  bool work_left_running = false;
};

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Queues a plugin; plugins initialise at build time in this order.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Registers an application-wide state now; a second state of the same type
  // is a broken invariant (fatal).
  template <class T>
  Builder& manage(std::unique_ptr<T> state) {
    check_invariant(states_->manage(std::move(state)),
                    "an application state type was registered twice");
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // The window back end; the headless one when none is given.
  Builder& backend(std::unique_ptr<WindowBackend> backend);
  Builder& paths(PathResolver::Overrides overrides);
  Builder& runtime_limits(Runtime::Limits limits);

  // Builds the application: the runtime, the back end, then every plugin's
  // initialisation in registration order. The calling thread becomes the
  // main thread. A plugin may end the process during its initialisation (a
  // second instance does).
  [[nodiscard]] Expected<std::unique_ptr<App>, std::string> try_build(FrameworkContext context);
  // As try_build; a failure is fatal: "error while building Velkor Orvane: {}".
  [[nodiscard]] std::unique_ptr<App> build(FrameworkContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::unique_ptr<StateRegistry> states_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  std::unique_ptr<WindowBackend> backend_;
  PathResolver::Overrides overrides_;
  std::optional<Runtime::Limits> limits_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] AppHandle handle() const;
  [[nodiscard]] StateRegistry& states() const;
  [[nodiscard]] Runtime& runtime() const;
  [[nodiscard]] const PathResolver& paths() const;
  [[nodiscard]] WindowBackend& backend() const;

  // The ready sequence without entering the loop: for drivers and tests that
  // pump the main-thread queue themselves (`run_pending`). Runs once; the
  // calling thread becomes the main thread. Fatal when a window cannot be
  // created or the setup hook fails.
  void start(RunCallback callback = {});
  // `start` (if not done), then the loop until the exit sequence has ended.
  RunOutcome run(RunCallback callback = {});
  // Runs the main-thread work queued so far on the calling thread.
  void run_pending();
  // The outcome once the exit sequence has run.
  [[nodiscard]] std::optional<RunOutcome> outcome() const;

  // The IPC entry on the main thread: access layer, plugins, router, "not
  // found". Every call is answered exactly once.
  void dispatch_ipc(IpcCall call);
  // Queues `dispatch_ipc` for the main thread; from any thread. A call that
  // cannot be queued any more (the application has ended) is rejected.
  void post_ipc(IpcCall call);
  // A local call from a test driver: `dispatch_ipc` from a local page with
  // the invocation's window label as window and webview.
  void invoke(Invocation invocation);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace vk::framework
