/*
 * Finds a command's keyed arguments in its invocation and builds the error texts for parameters
 * that cannot be read. A lookup has three outcomes: an error when the payload is raw bytes, a null
 * pointer when the key is absent, and otherwise a pointer to the value. The header's templates
 * decide what absence means, an error for a required argument and none for an optional one.
 */
#include "framework/params.hpp"

#include "framework/ipc.hpp"

namespace vk::framework {

Expected<WebviewWindow, std::string> calling_window(const Invocation& invocation) {
  if (!invocation.window_label()) return unexpected(std::string(kNotWebviewWindow));
  return WebviewWindow(invocation.app().core(), *invocation.window_label());
}

std::string state_not_registered_message(std::string_view key, std::string_view command) {
  std::string text = "state `";
  text.append(key).append("` of command `").append(command).append("` is not registered");
  return text;
}

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view cause) {
  std::string text = "invalid args `";
  // A page's key, or name, may be of any length.
  text.append(quoted_name(key))
      .append("` for command `")
      .append(quoted_name(command))
      .append("`: ")
      .append(cause);
  return text;
}

std::string missing_required_key_message(std::string_view key, std::string_view command) {
  std::string cause = "command ";
  cause.append(command).append(" missing required key ").append(key);
  return invalid_args_message(key, command, cause);
}

namespace detail {

namespace {

// The same lookup for a const or a mutable invocation.
template <class Json, class Call>
Expected<Json*, std::string> find_argument(Call& invocation, std::string_view key) {
  // `std::get` below would throw on a bytes payload, so that case has to leave first.
  if (std::holds_alternative<RawBytes>(invocation.arguments())) {
    return unexpected("command " + invocation.command() + " expected a value for key " +
                      std::string(key) + " but the IPC call used a bytes payload");
  }
  auto& object = std::get<nlohmann::json>(invocation.arguments());
  // An array, a scalar or null holds no keys, so the argument counts as absent.
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end()) return nullptr;
  // The pointer leads into the invocation's own arguments and is good only while they live;
  // through the mutable overload a reader can move the value out.
  return &*found;
}

}  // namespace

Expected<const nlohmann::json*, std::string> lookup_argument(const Invocation& invocation,
                                                             std::string_view key) {
  return find_argument<const nlohmann::json>(invocation, key);
}

Expected<nlohmann::json*, std::string> lookup_argument(Invocation& invocation,
                                                       std::string_view key) {
  return find_argument<nlohmann::json>(invocation, key);
}

}  // namespace detail

void reject_parameter_error(Invocation& invocation, std::string_view message) {
  std::move(invocation.responder()).reject_message(message);
}

}  // namespace vk::framework
