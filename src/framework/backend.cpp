/*
 * Gives the optional window and back-end operations their default answers, so a back end overrides
 * just those it supports. Operations that can fail return an error text at once; the monitor list
 * is empty and the count of threads left is zero.
 */
#include "framework/backend.hpp"

#include <string>
#include <utility>

namespace vk::framework {

Expected<WindowState, std::string> BackendWindow::state() const {
  return unexpected(std::string("this window back end cannot tell a window's state"));
}

Expected<void, std::string> BackendWindow::toggle_maximize() {
  return unexpected(std::string("this window back end cannot maximize a window"));
}

Expected<void, std::string> BackendWindow::toggle_devtools() {
  return unexpected(std::string("this window back end has no developer tools"));
}

// `done` runs before this returns, so the caller must have its own state ready beforehand.
void BackendWindow::print(PrintDone done) {
  std::move(done)(unexpected(std::string("no printer is available")));
}

std::vector<MonitorInfo> WindowBackend::monitors() const { return {}; }

Expected<PhysicalPosition, std::string> WindowBackend::cursor_position() const {
  return unexpected(std::string("this window back end cannot tell the cursor's position"));
}

std::size_t WindowBackend::end_threads(std::chrono::milliseconds /*bound*/) { return 0; }

}  // namespace vk::framework
