#include "framework/ipc.hpp"

#include <array>
#include <string>

namespace vk::framework {

std::string quoted_name(std::string_view name) {
  if (name.size() <= kMaxCommandNameBytes) return std::string(name);
  // Back to the start of the character at the cut.
  std::size_t end = kMaxCommandNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  std::string text(name.substr(0, end));
  text.append("\xE2\x80\xA6");  // "…"
  return text;
}

std::string not_allowed_message(std::string_view command) {
  std::string text = "Command ";
  text.append(quoted_name(command)).append(" not allowed by ACL");
  return text;
}

std::string not_found_message(std::string_view command) {
  std::string text = "Command ";
  text.append(quoted_name(command)).append(" not found");
  return text;
}

namespace {

// An application command from a local page needs no grant.
bool passes_without_grant(std::string_view command, const CallOrigin& origin) {
  const bool plugin = command.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  return !plugin && origin.local;
}

}  // namespace

std::string unknown_command_refusal(std::string_view command, const CallOrigin& origin) {
  return passes_without_grant(command, origin) ? not_found_message(command)
                                               : not_allowed_message(command);
}

std::optional<PluginKey> split_plugin_key(std::string_view command) {
  if (command.substr(0, kPluginPrefix.size()) != kPluginPrefix) return std::nullopt;
  std::string_view rest = command.substr(kPluginPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginKey{rest.substr(0, bar), rest.substr(bar + 1)};
}

AccessDecision default_access_decision(const AccessRequest& request) {
  if (!passes_without_grant(request.command, request.origin)) {
    return unexpected(not_allowed_message(request.command));
  }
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
