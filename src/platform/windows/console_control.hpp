#pragma once
// What the console control handler of ExitSignals (signals.hpp) does with an
// event, apart from how long it holds the system's handler thread.
namespace vk::platform::windows {

// Queues `event` for the thread that waits in ExitSignals::wait when it asks
// the program to end (CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT,
// CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT) and returns true; false for any
// other event, which is left to the next handler. Needs ExitSignals::block()
// first. Any thread; never blocks.
bool queue_console_control(unsigned long event) noexcept;

}  // namespace vk::platform::windows
