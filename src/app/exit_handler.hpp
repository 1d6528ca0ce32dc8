#pragma once
// The run-event callback's exit part: where the program takes its child
// programs down and closes its database on the way out.
#include "framework/app.hpp"

namespace vk::app {

// One per run. At each exit event (ExitRequested, then Exit): closes the key
// store's and the spatial repository's command queues (commands still waiting
// answer their failure values, LOCKED for the spatial ones, and never run),
// then stops the WhatsApp connector, then the engine, holding the main thread
// until both are down. Both stops find nothing left to do when nothing started since the
// last pass, so the second pass catches a connector whose start was already
// under way on the blocking pool when the first one ran. At the first exit
// event only, it then closes the spatial repository (waiting at most 10
// seconds for the commands that hold it), so that the exit never waits twice
// behind a command still holding the repository.
// Any other event passes untouched. Never cancels an exit; has no failure of
// its own. Main thread, after the plugins have seen the event.
class ExitHandler {
 public:
  void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

 private:
  bool repository_closed_ = false;
};

}  // namespace vk::app
