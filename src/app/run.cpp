/*
 * Puts the application together, runs its event loop and settles how the process ends. run_app
 * builds the context, hands plugins, states, router and setup hook to one builder, and moves the
 * context into the framework last. The loop's callback passes each event to the exit handler and
 * then to the observer. After the teardown the outcome records whether threads were abandoned, and
 * finish_run turns that outcome into a restart, an immediate end or a status for main.
 */
#include "app/run.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "app/command_surface.hpp"
#include "app/desktop/shell_services.hpp"
#include "app/desktop/store_state.hpp"
#include "app/exit_handler.hpp"
#include "app/setup.hpp"
#include "app/update_package.hpp"
#include "config/access_layer.hpp"
#include "config/context_thread.hpp"
#include "config/embedded_assets.hpp"
#include "config/page_response.hpp"
#include "config/semver.hpp"
#include "engine/lifecycle.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/plugins/fetch_plugin.hpp"
#include "framework/plugins/single_instance_plugin.hpp"
#include "framework/plugins/standard_plugins.hpp"
#include "framework/plugins/update_transport.hpp"
#include "framework/plugins/updater_plugin.hpp"
#include "platform/host.hpp"
#include "platform/restart.hpp"
#include "platform/system_credential_store.hpp"
#include "plugins/roomplan/roomplan.hpp"
#include "whatsapp/bridge_commands.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::app {
namespace {

// The returned function shares ownership of the opener, so it stays callable however long a plugin
// keeps it. A failure carries an error number, which becomes readable text together with the
// target that was asked for.
framework::OpenTarget open_through(std::shared_ptr<platform::Opener> opener) {
  return [opener = std::move(opener)](std::string_view target) -> Expected<void, std::string> {
    if (auto opened = opener->open_url(target); !opened) {
      return unexpected("could not open " + std::string(target) + ": " +
                        std::strerror(opened.error().error));
    }
    return {};
  };
}

framework::AssetResponse asset_response(const config::AppContext& context,
                                        std::string_view url_path) {
  auto served = config::respond_to_asset_request(context, url_path);
  // A failed lookup is still a response: status 404 with the error text as a plain body and no
  // content security policy.
  if (!served) return framework::AssetResponse{404, "text/plain", served.error(), std::nullopt};
  return framework::AssetResponse{200, std::string(served->media_type),
                                  std::string(served->body.begin(), served->body.end()),
                                  std::move(served->content_security_policy)};
}

// The updater compares with this program's own version, takes only the
// package the release steps name for the announced version (on Linux also
// by its own control version), and hands it to the desktop's handler for it.
framework::UpdaterOptions updater_options(std::shared_ptr<platform::Opener> opener,
                                          const config::AppContext& context) {
  framework::UpdaterOptions options;
  options.current_version = context.config.version;
  // The running version is captured by copy, so the check does not depend on the context, which
  // run_app later moves away. Only a strictly greater version counts: with 1.2.3 running, 1.3.0 is
  // newer and 1.2.3 is not. A candidate that does not parse is an error, not "not newer".
  options.is_newer = [current = context.package.version](
                         std::string_view candidate) -> Expected<bool, std::string> {
    auto version = config::parse_semver(candidate);
    if (!version) return unexpected(std::move(version.error()));
    return config::compare_semver(*version, current) > 0;
  };
  options.install = framework::install_through_opener(std::move(opener));
  // The platform is fixed to the one this program runs on, so the updater supplies the announced
  // version alone. A version or platform without a package comes back as an error instead of a
  // name.
  options.package_name = [](std::string_view version) {
    return release_package_name(version, framework::this_update_platform());
  };
  if constexpr (platform::kHostSystem == platform::HostSystem::Linux) {
    options.check_package = [](const std::filesystem::path& package, std::string_view version) {
      return check_debian_package_version(package, version);
    };
  }
  options.transport = framework::make_update_transport();
  return options;
}

}  // namespace

std::vector<std::unique_ptr<framework::Plugin>> app_plugins(const RunOptions& options,
                                                            const config::AppContext& context) {
  std::shared_ptr<platform::Opener> opener = options.opener;
  // run_app has already filled in the opener; the fallback serves callers that pass options
  // without one. The options are const here, so the choice is kept in a local and shared by the
  // opener, shell and updater plugins.
  if (!opener) opener = std::make_shared<platform::DesktopOpener>();
  std::vector<std::unique_ptr<framework::Plugin>> plugins;
  plugins.push_back(std::make_unique<framework::SingleInstancePlugin>(
      options.single_instance, options.launch, &focus_main_window));
  plugins.push_back(std::make_unique<framework::OpenerPlugin>(open_through(opener)));
  // Both this plugin and the one before open through the same desktop opener, but only this one is
  // also given shell_open_allowed as its check.
  plugins.push_back(
      std::make_unique<framework::ShellPlugin>(open_through(opener), &config::shell_open_allowed));
  plugins.push_back(std::make_unique<framework::FetchPlugin>(
      config::make_fetch_scope_check(context), framework::make_curl_transport()));
  plugins.push_back(std::make_unique<framework::UpdaterPlugin>(updater_options(opener, context)));
  plugins.push_back(std::make_unique<framework::ProcessPlugin>());
  plugins.push_back(roomplan::make_roomplan_plugin());
  return plugins;
}

framework::FrameworkContext framework_context(config::AppContext context) {
  // The context moves into shared, constant storage before anything is read from it. The asset
  // handler below holds a share, so the references it passes on stay valid after this function has
  // returned.
  auto shared = std::make_shared<const config::AppContext>(std::move(context));
  framework::FrameworkContext out;
  out.identifier = shared->config.identifier;
  out.product_name = shared->config.product_name;
  out.version = shared->config.version;
  out.windows = shared->config.windows;
  for (const auto& [name, settings] : shared->config.plugins)
    out.plugin_settings.emplace(name, settings);
  out.assets = [shared](std::string_view url_path) { return asset_response(*shared, url_path); };
  out.access = config::make_access_hook(*shared);
  return out;
}

// The shape of the single-instance plugin's LaterLaunch, which hands its
// arguments over by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void focus_main_window(const framework::AppHandle& app, std::vector<std::string>, std::string) {
  auto main = app.get_webview_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

framework::RunOutcome run_app(RunOptions options) {
  // Work abandoned at the exit may still derive keys while the process ends;
  // a library clean-up at exit would free what it uses under it.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  config::AppContext context =
      config::build_context_on_builder_thread(config::embedded_asset_table());

  // One opener and one credential store serve the plugins, the shell's
  // commands and the setup hook alike.
  if (!options.opener) options.opener = std::make_shared<platform::DesktopOpener>();
  std::shared_ptr<platform::CredentialStore> credentials = std::move(options.credentials);
  if (!credentials) credentials = platform::make_system_credential_store();

  framework::Builder builder;
  // The plugins are made while the options and the context are still whole. Further down the back
  // end, paths and observer are moved out of the options and the context goes to the framework, so
  // this step cannot be put after those.
  for (auto& plugin : app_plugins(options, context)) builder.plugin(std::move(plugin));
  builder.manage(std::make_unique<StoreState>(credentials))
      .manage(std::make_unique<engine::EngineLifecycleState>());
  whatsapp::register_whatsapp_bridge(builder);
  builder.manage(std::make_unique<ShellServices>(options.opener));

  builder.invoke_handler(command_router())
      .setup([credentials](const framework::AppHandle& app) { return setup_app(app, credentials); })
      .backend(options.backend ? std::move(options.backend)
                               : std::make_unique<framework::HeadlessBackend>())
      .paths(std::move(options.paths));
  Runtime::Limits limits = Runtime::default_limits();
  // Only this bound differs from the defaults. With two pools at 750 ms each the wait is at most
  // 1.5 s, and the back end's threads can raise it to 2.25 s.
  limits.shutdown_bound = kExitWorkBound;
  builder.runtime_limits(std::move(limits));

  auto app = builder.build(framework_context(std::move(context)));
  framework::RunOutcome outcome =
      app->run([observer = std::move(options.observer), exit_handler = ExitHandler{}](
                   const framework::AppHandle& handle, const framework::RunEvent& event) mutable {
        // Said first: whatever of the exit follows may wait, or never end.
        if (event.kind == framework::RunEventKind::ExitRequested) {
          const std::string line = exit_line(event) + "\n";
          std::fputs(line.c_str(), stderr);
          std::fflush(stderr);
        }
        exit_handler.handle_run_event(handle, event);
        // The observer comes last, so it sees an event once the exit handler has dealt with it. It
        // may be empty, and calling an empty std::function would throw.
        if (observer) observer(handle, event);
      });
  // Kept past the teardown to ask the runtime what it left running; the
  // states go with the last handle.
  const framework::AppHandle handle = app->handle();
  app.reset();
  // Read after the teardown, so that a thread given up while the application was being taken down
  // is counted too. Asked earlier, the answer could be false and main would return under running
  // work.
  outcome.work_left_running = handle.runtime().abandoned_threads() != 0;
  return outcome;
}

// The exit code is used only when no restart is asked for, and a missing one counts as 0. Status 3
// with an empty reason gives "Velkor Orvane is exiting (status 3): no reason was given".
std::string exit_line(const framework::RunEvent& event) {
  std::string line = "Velkor Orvane is ";
  if (event.restart) {
    line += "restarting: ";
  } else {
    line += "exiting (status " + std::to_string(event.exit_code.value_or(0)) + "): ";
  }
  return line + (event.reason.empty() ? "no reason was given" : event.reason);
}

int finish_run(const framework::RunOutcome& outcome, const RestartProgram& restart) {
  int status = outcome.exit_code;
  if (outcome.restart) {
    // A restart replaces the loop's own exit code: an outcome with code 5 and a restart ends with
    // 0 when the restart works and with 1 when it fails.
    status = 0;
    if (auto restarted = restart(); !restarted) {
      std::fprintf(stderr, "could not restart Velkor Orvane: %s\n",
                   restarted.error().message().c_str());
      status = 1;
    }
  }
  // Must stay behind the restart, since nothing after this call runs when work was left. The
  // status it passes on already reflects a failed restart.
  if (outcome.work_left_running) platform::end_this_process_now(status);
  return status;
}

}  // namespace vk::app
