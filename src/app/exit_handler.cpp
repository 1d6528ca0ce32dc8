#include "app/exit_handler.hpp"

#include <chrono>

#include "engine/lifecycle.hpp"
#include "spatial/unlock.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace vk::app {
namespace {

constexpr std::chrono::milliseconds kRepositoryCloseBound{std::chrono::seconds(10)};

}  // namespace

void ExitHandler::handle_run_event(const framework::AppHandle& app,
                                   const framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::ExitRequested &&
      event.kind != framework::RunEventKind::Exit) {
    return;
  }
  if (steps_ran_) return;
  steps_ran_ = true;
  // The WhatsApp connector first; its stop never fails and never hangs, so
  // the engine stop always follows.
  whatsapp::stop_connector_at_exit(app);
  engine::stop_engine_lifecycle(app);
  // The database is closed as one complete file; commands still holding it
  // are waited for at most this long, so that none can hold the exit.
  spatial::close_spatial_repository_at_exit(app, kRepositoryCloseBound);
}

}  // namespace vk::app
