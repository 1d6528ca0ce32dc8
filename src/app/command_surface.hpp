#pragma once
// The application's command surface: every command the page can call, in one
// table, shared by the program and the headless driver.
#include "framework/command_table.hpp"

namespace vk::app {

[[nodiscard]] framework::CommandTable build_command_table();

}  // namespace vk::app
