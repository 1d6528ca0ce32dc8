#pragma once
// The run-event callback: where the program takes its child programs down on
// the way out.
#include "framework/app.hpp"

namespace vk::app {

// For ExitRequested and Exit alike: stops the WhatsApp connector, then the
// engine, holding the main thread until both are down, then closes the spatial
// repository (waiting at most 10 seconds for the commands that hold it). Any
// other event passes untouched. Never cancels an exit; has no failure of its
// own. A normal exit passes twice, and the second pass finds nothing left to
// stop. Main thread, after the plugins have seen the event.
void handle_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

}  // namespace vk::app
