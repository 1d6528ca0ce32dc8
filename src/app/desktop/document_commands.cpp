/*
 * Keeps JSON documents in folders under one documents root and answers the commands that list,
 * save, delete and open them. The chart and session commands only choose a folder; list_folder,
 * save_in and delete_in do the work and answer the call once. Saving and deleting both go through
 * document_path, so one name leads to the same file in either. A missing root is not an error: the
 * answers are then an empty list, null or false.
 */
#include "app/desktop/document_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/desktop/documents.hpp"
#include "app/desktop/shell_services.hpp"
#include "framework/params.hpp"

namespace vk::app {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> root_of(const framework::Invocation& invocation) {
  return documents_root(invocation.app().paths());
}

// The file of the document `name`. Made from UTF-8 explicitly: a path made
// from a narrow string reads it in the ANSI code page on Windows, which
// turns every non-ASCII letter into others (or fails).
fs::path document_path(const fs::path& folder, std::string_view name) {
  const std::string file_name = sanitize_file_name(name) + ".json";
  return folder / fs::path(std::u8string(file_name.begin(), file_name.end()));
}

// Off the main thread: the answer is made as the page takes it, within the
// calling window's budget for listings.
void list_folder(framework::Invocation invocation, std::string_view folder, bool roster) {
  auto root = root_of(invocation);
  // Comes before the state lookup, so without a root the call gets an empty list even if the
  // services are not registered.
  if (!root) return std::move(invocation.responder()).resolve("[]");
  auto services = framework::state_arg<ShellServices>(invocation);
  if (!services) return framework::reject_parameter_error(invocation, services.error());
  const auto budget = (*services)->listings->of(invocation.window_label().value_or(""));
  auto list = json_document_list(*root / folder, roster, *budget, invocation.app().exit_token());
  if (!list) return std::move(invocation.responder()).reject_message(list.error());
  std::move(invocation.responder()).resolve_stream(std::move(*list));
}

// Both arguments are read before the root is looked up, so a bad argument is reported even when
// there is nowhere to save. The answer is the path written, or null both for a missing root and
// for a failed write.
void save_in(framework::Invocation invocation, std::string_view folder) {
  auto name = framework::required_arg<std::string>(invocation, "name");
  if (!name) return framework::reject_parameter_error(invocation, name.error());
  auto text = framework::required_arg<std::string>(invocation, "json");
  if (!text) return framework::reject_parameter_error(invocation, text.error());
  nlohmann::ordered_json answer = nullptr;
  if (auto root = root_of(invocation)) {
    const fs::path target = document_path(*root / folder, *name);
    if (write_file_atomically(target, *text)) answer = path_text(target);
  }
  std::move(invocation.responder()).resolve_json(answer);
}

void delete_in(framework::Invocation invocation, std::string_view folder) {
  auto name = framework::required_arg<std::string>(invocation, "name");
  if (!name) return framework::reject_parameter_error(invocation, name.error());
  // Stays false without a root, so the caller cannot tell that case from a delete that removed
  // nothing.
  bool removed = false;
  if (auto root = root_of(invocation)) {
    removed = delete_file_with_siblings(document_path(*root / folder, *name));
  }
  std::move(invocation.responder()).resolve_json(removed);
}

}  // namespace

// The paths are only put together, not checked for existence. The sessions folder is not among
// them.
void vk_paths(framework::Invocation invocation) {
  nlohmann::ordered_json answer = nullptr;
  if (auto root = root_of(invocation)) {
    answer = nlohmann::ordered_json::object();
    answer["root"] = path_text(*root);
    answer["charts"] = path_text(*root / kChartsFolder);
    answer["reports"] = path_text(*root / kReportsFolder);
  }
  std::move(invocation.responder()).resolve_json(answer);
}

void open_vk_folder(framework::Invocation invocation) {
  auto sub = framework::optional_arg<std::string>(invocation, "sub");
  if (!sub) return framework::reject_parameter_error(invocation, sub.error());
  auto services = framework::state_arg<ShellServices>(invocation);
  if (!services) return framework::reject_parameter_error(invocation, services.error());
  bool opened = false;
  // The text of sub is only compared, never joined to the path, so a caller cannot steer outside
  // these folders. If it is absent or matches none of the three names, the root itself is opened.
  if (auto root = root_of(invocation)) {
    fs::path folder = *root;
    if (*sub == "charts") {
      folder /= kChartsFolder;
    } else if (*sub == "reports") {
      folder /= kReportsFolder;
    } else if (*sub == "sessions") {
      folder /= kSessionsFolder;
    }
    opened = open_in_explorer(*(*services)->opener, folder);
  }
  std::move(invocation.responder()).resolve_json(opened);
}

void list_chart_files(framework::Invocation invocation) {
  list_folder(std::move(invocation), kChartsFolder, false);
}

void list_session_files(framework::Invocation invocation) {
  list_folder(std::move(invocation), kSessionsFolder, false);
}

void save_chart_file(framework::Invocation invocation) {
  save_in(std::move(invocation), kChartsFolder);
}

void save_session_file(framework::Invocation invocation) {
  save_in(std::move(invocation), kSessionsFolder);
}

void delete_chart_file(framework::Invocation invocation) {
  delete_in(std::move(invocation), kChartsFolder);
}

void delete_session_file(framework::Invocation invocation) {
  delete_in(std::move(invocation), kSessionsFolder);
}

// Reads the same folder as list_chart_files; only the roster flag differs.
void list_chart_roster_files(framework::Invocation invocation) {
  list_folder(std::move(invocation), kChartsFolder, true);
}

}  // namespace vk::app
