#pragma once
// The run-event callback's exit part: where the program takes its child
// programs down and closes its database on the way out.
#include "framework/app.hpp"

namespace vk::app {

// One per run. On the run's first exit event (ExitRequested, or Exit should it
// come alone): stops the WhatsApp connector, then the engine, holding the main
// thread until both are down, then closes the spatial repository (waiting at
// most 10 seconds for the commands that hold it). The framework sends both
// exit events on every exit: the steps run at the first only, so that none
// waits a second time (behind a command still holding the repository, say).
// Any other event passes untouched. Never cancels an exit; has no failure of
// its own. Main thread, after the plugins have seen the event.
class ExitHandler {
 public:
  void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

 private:
  bool steps_ran_ = false;
};

}  // namespace vk::app
