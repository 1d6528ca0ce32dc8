#include "invocation_line.hpp"

#include <utility>

#include "json/reader.hpp"
#include "json/scan.hpp"

namespace vk::tools {

std::optional<InvocationLine> parse_invocation_line(std::string_view line) {
  // One strict read; the tree's parts are moved into the call, and the id is
  // echoed as the text it was written with. A key given twice keeps its later
  // entry; where that happened inside "args" rides with the call, for the
  // records that refuse it.
  json::RepeatedKeys repeated;
  auto read = json::read_json(line, {.repeated_keys = &repeated});
  if (!read || !read->is_object()) return std::nullopt;
  json::Value& input = *read;
  if (auto close = input.find("close"); close != input.end()) {
    if (!close->is_string() || input.size() != 1) return std::nullopt;
    return CloseWindow{std::move(close->get_ref<std::string&>())};
  }
  auto cmd = input.find("cmd");
  if (cmd == input.end() || !cmd->is_string()) return std::nullopt;
  InvocationCall call;
  call.args = json::Value::object();
  if (auto found = input.find("args"); found != input.end()) {
    if (!found->is_object()) return std::nullopt;
    call.args = std::move(*found);
  }
  call.window = std::string("main");
  if (auto found = input.find("window"); found != input.end()) {
    if (found->is_null()) {
      call.window.reset();
    } else if (found->is_string()) {
      call.window = std::move(found->get_ref<std::string&>());
    } else {
      return std::nullopt;
    }
  }
  call.origin = framework::CallOrigin::local_page();
  if (auto found = input.find("origin"); found != input.end()) {
    if (!found->is_string()) return std::nullopt;
    call.origin = framework::CallOrigin::remote(std::move(found->get_ref<std::string&>()));
  }
  call.command = std::move(cmd->get_ref<std::string&>());
  call.id_text = std::string(json::top_level_member_text(line, "id").value_or("null"));
  call.repeated_keys = json::repeated_keys_below(repeated, "/args");
  return call;
}

}  // namespace vk::tools
