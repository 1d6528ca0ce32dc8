#include "app/exit_handler.hpp"

#include "engine/lifecycle.hpp"

namespace vk::app {

void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::ExitRequested &&
      event.kind != framework::RunEventKind::Exit) {
    return;
  }
  // The WhatsApp connector first: the bridge's stop at exit goes here, and
  // whatever it reports is dropped, so the engine stop always follows.
  engine::stop_engine_lifecycle(app);
}

}  // namespace vk::app
