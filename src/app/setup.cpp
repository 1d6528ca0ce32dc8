#include "app/setup.hpp"

#include <utility>

#include "app/desktop/store_state.hpp"
#include "app/media_permission.hpp"
#include "engine/sidecar.hpp"
#include "engine/supervisor.hpp"
#include "spatial/setup.hpp"

namespace vk::app {

Expected<void, std::string> setup_app(const framework::AppHandle& app,
                                      std::shared_ptr<platform::CredentialStore> credentials) {
  // Once the exit is asked for, no key-store command still queued begins,
  // even while the main thread is busy before the exit sequence.
  if (auto* store = app.try_state<StoreState>())
    store->commands.close_when_requested(app.exit_token());
  if (auto spatial = spatial::setup_spatial_repository(app, std::move(credentials)); !spatial) {
    return spatial;
  }
  if (auto main = app.get_webview_window("main")) (void)grant_call_media(*main);
  engine::start_engine(app, engine::process_engine_sidecar());
  return {};
}

}  // namespace vk::app
