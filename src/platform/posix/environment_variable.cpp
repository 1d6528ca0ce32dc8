/*
 * Looks a variable up with getenv and copies its value; a variable set to nothing gives an empty
 * string, not nullopt.
 */
#include "platform/environment_variable.hpp"

#include <cstdlib>

namespace vk::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vk::platform
