// The "path" group: path text on the platform's own rules, and the base
// folders the program knows, by name.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "framework/builtin_groups.hpp"
#include "framework/command_table.hpp"
#include "framework/params.hpp"
#include "framework/path_rules.hpp"
#include "json/compact.hpp"
#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_text.hpp"

namespace vk::framework {
namespace {

// Answers page commands that work on path text or look up a base folder. handle_path_command only
// checks the command's name, then hands the whole invocation to dispatch_async; run_path_command
// reads the arguments and replies from there. The helpers return their failure as text in an
// Expected, and the function that called them rejects with it and returns, so the responder is
// used once. Text results go out through this function, which writes them as a JSON string, quoted
// and escaped.
void reply_text(Invocation& invocation, std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  std::move(invocation.responder()).resolve(std::move(out));
}

// A list of texts under `key`.
Expected<std::vector<std::string>, std::string> text_list(Invocation& invocation,
                                                          std::string_view key) {
  // Taken as raw JSON first, so that a lone text where a list belongs, such as "a" for ["a"], is
  // refused with a message naming the key.
  auto value = required_arg<nlohmann::json>(invocation, key);
  if (!value) return unexpected(std::move(value.error()));
  if (!value->is_array())
    return unexpected(invalid_args_message(key, invocation.command(), "expected a sequence"));
  std::vector<std::string> out;
  // One unreadable item fails the whole list; an empty array gives an empty list, not an error.
  for (const nlohmann::json& item : *value) {
    auto text = read_text_value(item);
    if (!text) return unexpected(invalid_args_message(key, invocation.command(), text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Fails when the path has no UTF-8 form instead of answering with altered text, which would name
// some other folder.
Expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  auto text = platform::utf8_path(path);
  if (!text) return unexpected(std::string("the folder's path is not valid Unicode"));
  return std::move(*text);
}

// The base folder of that name.
Expected<std::filesystem::path, std::string> base_folder(const Invocation& invocation,
                                                         std::string_view name) {
  // Names match exactly, case included: "appData" is known, "appdata" ends in the error at the
  // bottom.
  const PathResolver& paths = invocation.app().paths();
  if (name == "document") return paths.document_dir();
  if (name == "appData") return paths.app_data_dir();
  if (name == "resource") return paths.resource_dir();
  if (name == "executable") {
    auto executable = platform::executable_path();
    if (!executable)
      return unexpected("the executable's path is unknown: " + executable.error().message());
    // The folder that holds the program, not the program file: /opt/app/bin/tool gives
    // /opt/app/bin.
    return executable->parent_path();
  }
  if (name == "temp") {
    auto temp = platform::temporary_folder();
    if (!temp) return unexpected("the temporary folder is unknown: " + temp.error().message());
    return *temp;
  }
  if (name == "home") return platform::user_folder(platform::UserFolder::Home);
  if (name == "config") return platform::user_folder(platform::UserFolder::Config);
  if (name == "cache") return platform::user_folder(platform::UserFolder::Cache);
  if (name == "data") return platform::user_folder(platform::UserFolder::Data);
  if (name == "download") return platform::user_folder(platform::UserFolder::Download);
  return unexpected("unknown base folder `" + std::string(name) + "`");
}

// Both arguments are read before the folder is looked up, so a malformed "path" is reported even
// when the folder's name is unknown too.
void resolve_directory(Invocation& invocation) {
  auto name = required_arg<std::string>(invocation, "directory");
  if (!name) return reject_parameter_error(invocation, name.error());
  auto rest = optional_arg<std::string>(invocation, "path");
  if (!rest) return reject_parameter_error(invocation, rest.error());
  auto folder = base_folder(invocation, *name);
  if (!folder) return std::move(invocation.responder()).reject_message(folder.error());
  auto text = path_text(*folder);
  if (!text) return std::move(invocation.responder()).reject_message(text.error());
  // Without a "path", or with an empty one, the folder's own text is answered and path_join is not
  // run on it. The text is moved from only inside this branch, so the reply below still has it.
  if (*rest && !(*rest)->empty()) {
    const std::vector<std::string> parts{std::move(*text), std::move(**rest)};
    return reply_text(invocation, path_join(parts, kNativePathRules));
  }
  reply_text(invocation, *text);
}

void resolve(Invocation& invocation) {
  auto parts = text_list(invocation, "paths");
  if (!parts) return reject_parameter_error(invocation, parts.error());
  // The overload taking an error code does not throw when the system cannot tell the current
  // folder, so the page gets a rejection. The folder is looked up whatever the paths are, so this
  // failure rejects even a list of absolute ones.
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) {
    return std::move(invocation.responder())
        .reject_message("the current folder is unknown: " + error.message());
  }
  auto text = path_text(current);
  if (!text) return std::move(invocation.responder()).reject_message(text.error());
  reply_text(invocation, path_resolve(*parts, *text, kNativePathRules));
}

// Must name the same commands as run_path_command. The last branch there takes whatever is left as
// "basename", so a name added only here would be answered as a basename.
bool is_path_command(std::string_view command) {
  return command == "resolve_directory" || command == "resolve" || command == "join" ||
         command == "normalize" || command == "dirname" || command == "basename" ||
         command == "extname" || command == "is_absolute";
}

void run_path_command(Invocation& invocation) {
  const std::string& command = invocation.command();
  if (command == "resolve_directory") return resolve_directory(invocation);
  if (command == "resolve") return resolve(invocation);
  if (command == "join") {
    auto parts = text_list(invocation, "paths");
    if (!parts) return reject_parameter_error(invocation, parts.error());
    return reply_text(invocation, path_join(*parts, kNativePathRules));
  }
  auto path = required_arg<std::string>(invocation, "path");
  if (!path) return reject_parameter_error(invocation, path.error());
  if (command == "normalize") {
    reply_text(invocation, path_normalize(*path, kNativePathRules));
  } else if (command == "dirname") {
    reply_text(invocation, path_dirname(*path, kNativePathRules));
  } else if (command == "extname") {
    reply_text(invocation, path_extname(*path, kNativePathRules));
  } else if (command == "is_absolute") {
    // A bare JSON true or false, so it does not go through reply_text, which would make it a
    // string.
    std::move(invocation.responder())
        .resolve(path_is_absolute(*path, kNativePathRules) ? "true" : "false");
  } else {
    // Reached for "basename" alone. The result has two layers: an error means "ext" could not be
    // read, while an empty optional means the page gave none.
    auto suffix = optional_arg<std::string>(invocation, "ext");
    if (!suffix) {
      reject_parameter_error(invocation, suffix.error());
    } else {
      reply_text(invocation, path_basename(*path, suffix->value_or(""), kNativePathRules));
    }
  }
}

}  // namespace

bool handle_path_command(Invocation& invocation) {
  // Checked before the invocation is moved away: on false the caller still needs it to answer the
  // page. After true it is spent.
  if (!is_path_command(invocation.command())) return false;
  // The work grows with the text (a path may be 64 MiB long): off the main
  // thread, as an asynchronous command.
  dispatch_async(std::move(invocation), [](Invocation call) { run_path_command(call); });
  return true;
}

}  // namespace vk::framework
