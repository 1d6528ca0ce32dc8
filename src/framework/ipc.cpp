#include "framework/ipc.hpp"

#include <array>
#include <string>

namespace vk::framework {

std::string not_allowed_message(std::string_view command) {
  std::string text = "Command ";
  text.append(command).append(" not allowed by ACL");
  return text;
}

std::string not_found_message(std::string_view command) {
  std::string text = "Command ";
  text.append(command).append(" not found");
  return text;
}

std::optional<PluginKey> split_plugin_key(std::string_view command) {
  if (command.substr(0, kPluginPrefix.size()) != kPluginPrefix) return std::nullopt;
  std::string_view rest = command.substr(kPluginPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginKey{rest.substr(0, bar), rest.substr(bar + 1)};
}

AccessDecision default_access_decision(const AccessRequest& request) {
  const bool plugin = request.command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  if (plugin || !request.origin.local) return unexpected(not_allowed_message(request.command));
  return std::vector<std::uint64_t>{};
}

bool is_internal_command(std::string_view command) {
  // None of the stand-in's commands bypass the access layer yet; the list is
  // explicit so that any that must are named here and nowhere else.
  constexpr std::array<std::string_view, 0> kInternal{};
  for (std::string_view name : kInternal) {
    if (name == command) return true;
  }
  return false;
}

}  // namespace vk::framework
