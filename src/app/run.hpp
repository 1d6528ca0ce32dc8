#pragma once
// The start routine: assembles the application from its plugins, its
// application-wide states, the compiled-in context, the command router and
// the setup hook, and runs the event loop on the calling thread until the
// program ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "config/app_context.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "platform/credential_store.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"

namespace vk::app {

inline constexpr std::string_view kAppIdentifier = "com.velkor.orvane";

// Once the loop has ended, how long the runtime waits for each of its two
// pools' work still running before it abandons it, and then the window back
// end for its own threads: the process ends within three times this of the
// exit handler's end (twice without a back end's threads still at work),
// whatever that work waits for. What
// can be cancelled was cancelled when the exit began (the exit token); what
// had not begun never begins (the command queues close at the exit).
inline constexpr std::chrono::milliseconds kExitWorkBound{750};

// The program's own channel: named after the application identifier, in the
// user's runtime folder.
[[nodiscard]] inline platform::SingleInstanceConfig app_single_instance() {
  platform::SingleInstanceConfig config;
  config.identifier = std::string(kAppIdentifier);
  return config;
}

// What differs between the program and the drivers that run it headless.
struct RunOptions {
  // The window back end; the headless one when null.
  std::unique_ptr<framework::WindowBackend> backend;
  // Folders given here replace the resolver's own.
  framework::PathResolver::Overrides paths;
  // Where the database root key and the key store's values live; the desktop
  // keyring when null.
  std::shared_ptr<platform::CredentialStore> credentials;
  // Opens URLs and folders for the opener and shell plugins and for
  // open_vk_folder; the desktop's default handler when null.
  std::shared_ptr<platform::Opener> opener;
  // The channel a later start of the program reaches this one through.
  platform::SingleInstanceConfig single_instance = app_single_instance();
  // What this start hands to a primary that already runs.
  platform::LaunchRequest launch;
  // Sees every run event after the exit handler (drivers start their input
  // and signal threads at Ready).
  framework::RunCallback observer;
};

// In this order: the builder; the plugins of `app_plugins`; the states
// StoreState (on the credential store), EngineLifecycleState,
// WhatsAppBridgeState and ShellServices (the opener); the application
// context, built on its own 8 MiB thread (a thread that ends without one ends
// the process with status 101); the router `command_router` and the setup
// hook `setup_app`; the application (fatal: "error while building Velkor
// Orvane: ..."; a later start of the program ends here with status 0, handed
// over to the primary); then the event loop with the run's `ExitHandler`,
// until the exit sequence has run and the application is torn down. When
// the exit sequence begins it says why on standard error, in one line
// (`exit_line`), before anything of the exit can wait. Returns the loop's
// outcome: its exit code, and whether a restart was asked for, which the
// caller carries out. The runtime's work still running when the loop ends is
// waited for at most kExitWorkBound per pool, then abandoned, and the outcome
// then says so (`work_left_running`): the caller must end the process with
// platform::end_this_process_now, never by returning from main. OpenSSL is initialised to
// register no clean-up at exit. Call from the thread that is to be the main
// thread.
[[nodiscard]] framework::RunOutcome run_app(RunOptions options);

// Why the run ends, as ExitRequested tells it, in one line without its
// newline: "Velkor Orvane is exiting (status 0): SIGTERM from process 4242
// (bash)", "Velkor Orvane is restarting: plugin:process|restart from window
// "main"". A reason left empty reads "no reason was given".
[[nodiscard]] std::string exit_line(const framework::RunEvent& event);

// Starts the program anew (Linux: in place of this one, returning only when
// that fails; Windows: a new process, then returns).
using RestartProgram = std::function<Expected<void, std::error_code>()>;

// The program's end once run_app has returned: the restart asked for, if
// any, through `restart` (its failure said on standard error, status 1);
// then, when work was left running, the process ends at once
// (platform::end_this_process_now), since exit-time clean-up would run under
// that work; otherwise the status is returned for main to return.
[[nodiscard]] int finish_run(const framework::RunOutcome& outcome, const RestartProgram& restart);

// The plugins in their order of initialisation: single instance (its later
// starts go to `focus_main_window`), opener, shell, HTTP fetch, updater,
// process, and the room-scan plugin. The fetch plugin checks every URL against
// the context's fetch scopes.
[[nodiscard]] std::vector<std::unique_ptr<framework::Plugin>> app_plugins(
    const RunOptions& options, const config::AppContext& context);

// What the framework takes from the context: identity, the windows, the
// plugin settings, the asset handler (which keeps the context alive) and the
// access decision.
[[nodiscard]] framework::FrameworkContext framework_context(config::AppContext context);

// The primary's answer to a later start: the window "main", if it exists, is
// brought back from the minimised state, shown and focused, in this order,
// each step's failure ignored. What the later start handed over is dropped
// unread. Main thread.
void focus_main_window(const framework::AppHandle& app, std::vector<std::string> arguments,
                       std::string working_folder);

}  // namespace vk::app
