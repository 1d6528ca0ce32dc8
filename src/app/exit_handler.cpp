#include "app/exit_handler.hpp"

#include <chrono>

#include "engine/lifecycle.hpp"
#include "spatial/unlock.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace vk::app {
namespace {

// Commands that still hold the repository are waited for only briefly: one
// may be waiting on something that never answers. A close under way folds
// the journal into the main file, which takes longer for a large journal.
constexpr std::chrono::milliseconds kRepositoryHoldBound{250};
constexpr std::chrono::milliseconds kRepositoryCloseBound{std::chrono::seconds(10)};

}  // namespace

void ExitHandler::handle_run_event(const framework::AppHandle& app,
                                   const framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::ExitRequested &&
      event.kind != framework::RunEventKind::Exit) {
    return;
  }
  // The WhatsApp connector first; its stop never fails and never hangs, so
  // the engine stop always follows. Both run at each exit event: a start
  // already on the blocking pool when the first pass ran has installed its
  // connector by the second, which then sends it SHUTDOWN.
  whatsapp::stop_connector_at_exit(app);
  engine::stop_engine_lifecycle(app);
  if (repository_closed_) return;
  repository_closed_ = true;
  // The database is closed as one complete file; no command still holding
  // it can hold the exit.
  spatial::close_spatial_repository_at_exit(app, kRepositoryHoldBound, kRepositoryCloseBound);
}

}  // namespace vk::app
