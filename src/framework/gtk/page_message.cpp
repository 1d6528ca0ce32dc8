#include "framework/gtk/page_message.hpp"

#include <utility>

namespace vk::framework {

Expected<PageMessage, std::string> read_page_message(std::string_view text) {
  json::RepeatedKeys repeated;
  auto message = json::read_json(text, {.repeated_keys = &repeated});
  if (!message || !message->is_object()) return unexpected(std::string(kInvalidPageMessage));
  auto command = message->find("cmd");
  if (command == message->end() || !command->is_string()) {
    return unexpected(std::string(kInvalidPageMessage));
  }
  PageMessage read;
  read.command = command->get<std::string>();
  auto args = message->find("args");
  read.args = args != message->end() ? std::move(*args) : nlohmann::json::object();
  read.repeated_keys = json::repeated_keys_below(repeated, "/args");
  return read;
}

}  // namespace vk::framework
