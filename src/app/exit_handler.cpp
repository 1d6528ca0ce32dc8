#include "app/exit_handler.hpp"

#include "engine/lifecycle.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace vk::app {

void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::ExitRequested &&
      event.kind != framework::RunEventKind::Exit) {
    return;
  }
  // The WhatsApp connector first; its stop never fails and never hangs, so
  // the engine stop always follows.
  whatsapp::stop_connector_at_exit(app);
  engine::stop_engine_lifecycle(app);
}

}  // namespace vk::app
