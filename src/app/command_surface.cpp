/*
 * Ties command names to their kind, gate, arguments and body in one static table, and turns that
 * table into the handler the framework calls. build_command_table gives each row one of three
 * routes: queued with the spatial state, handed to the framework with the row's own kind, or
 * answered as unavailable. Where no body gets to run, the row's argument list still serves to
 * check the call or to wipe its secrets. The lambdas keep references to rows, which stay valid
 * because kRows has static storage. command_router builds the table once and shares it between
 * copies of the handler.
 */
#include "app/command_surface.hpp"

#include <memory>
#include <utility>

#include "app/desktop/document_commands.hpp"
#include "app/desktop/install_id.hpp"
#include "app/desktop/key_store.hpp"
#include "app/google_oauth.hpp"
#include "app/media_permission.hpp"
#include "app/shell_commands.hpp"
#include "framework/params.hpp"
#include "framework/value_reader.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/migration/artifact_commands.hpp"
#include "spatial/migration/backup_commands.hpp"
#include "spatial/migration/item_commands.hpp"
#include "spatial/migration/item_transition.hpp"
#include "spatial/migration/project_commands.hpp"
#include "spatial/migration/recovery_file.hpp"
#include "spatial/migration/run_commands.hpp"
#include "spatial/migration/stage_commands.hpp"
#include "spatial/projects.hpp"
#include "spatial/recovery.hpp"
#include "spatial/revisions.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_state.hpp"
#include "spatial/unlock.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace vk::app {
namespace {

using framework::CommandKind;
using framework::Invocation;
constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;

// With an empty span the loops over a row's arguments do nothing, so such a row passes the
// argument check whatever the call carries.
constexpr std::span<const Param> kNoParams{};

// The third field marks an argument optional. An entry with only a key takes the defaults of
// Param, so {"name"} stands for a required JSON string.
constexpr Param kSub[] = {{"sub", ParamType::Text, true}};
constexpr Param kNameJson[] = {{"name"}, {"json"}};
constexpr Param kName[] = {{"name"}};
constexpr Param kKey[] = {{"key"}};
constexpr Param kKeyValue[] = {{"key"}, {"value"}};
constexpr Param kLabel[] = {{"label"}};
constexpr Param kApiBase[] = {{"apiBase"}};
// Only timeoutMs may be left out. For body, check_param takes any JSON value: {"body": null}
// passes, while a call without the key is rejected as missing.
constexpr Param kEnginePost[] = {
    {"endpoint"}, {"body", ParamType::Json}, {"timeoutMs", ParamType::U64, true}};
constexpr Param kCommand[] = {{"command", ParamType::Json}};
constexpr Param kInput[] = {{"input", ParamType::Record}};
constexpr Param kOwnerRun[] = {{"ownerId"}, {"runId"}};
constexpr Param kOwnerRunItem[] = {{"ownerId"}, {"runId"}, {"itemId"}};
constexpr Param kAccessInput[] = {{"access", ParamType::Record}, {"input", ParamType::Record}};
// Secret rather than Text is what makes wipe_secrets clear the passphrase; check_param treats the
// two types alike, so a wrong choice here would not show up as an error.
constexpr Param kMigrationRecoveryExport[] = {
    {"ownerId"}, {"runId"}, {"passphrase", ParamType::Secret}};
constexpr Param kMigrationRecoveryImport[] = {{"passphrase", ParamType::Secret},
                                              {"envelope", ParamType::Record},
                                              {"expectedOwnerId"},
                                              {"expectedRunId"},
                                              {"expectedBackupId"},
                                              {"expectedInventoryChecksum"}};
// The spatial rows read their own arguments; these say which, for the table.
constexpr Param kPassphrase[] = {{"passphrase", ParamType::Secret}};
constexpr Param kPassphraseEnvelope[] = {{"passphrase", ParamType::Secret},
                                         {"envelope", ParamType::Record}};
constexpr Param kOwner[] = {{"ownerId"}};
constexpr Param kOwnerProject[] = {{"ownerId"}, {"projectId"}};
constexpr Param kOwnerProjectRevision[] = {{"ownerId"}, {"projectId"}, {"revisionId"}};
constexpr Param kOwnerProjectInput[] = {{"ownerId"}, {"projectId"}, {"input", ParamType::Record}};
constexpr Param kOwnerArtifact[] = {{"ownerId"}, {"artifactId"}};

constexpr Gate None = Gate::None;
constexpr Gate Locked = Gate::SpatialLocked;
constexpr Gate WhatsApp = Gate::WhatsApp;

// One line per command: the work that builds a body replaces its null.
// clang-format off
constexpr CommandRow kRows[] = {
    {"vk_paths",                          Sync,  None,                kNoParams,                vk_paths},
    {"host_arch",                         Sync,  None,                kNoParams,                host_arch},
    {"install_health",                    Sync,  None,                kNoParams,                install_health},
    {"repair_translocation",              Sync,  None,                kNoParams,                repair_translocation},
    {"open_vk_folder",                    Sync,  None,                kSub,                     open_vk_folder},
    {"list_chart_files",                  Async, None,                kNoParams,                list_chart_files},
    {"save_chart_file",                   Sync,  None,                kNameJson,                save_chart_file},
    {"delete_chart_file",                 Sync,  None,                kName,                    delete_chart_file},
    {"list_session_files",                Async, None,                kNoParams,                list_session_files},
    {"save_session_file",                 Sync,  None,                kNameJson,                save_session_file},
    {"delete_session_file",               Sync,  None,                kName,                    delete_session_file},
    {"list_chart_roster_files",           Async, None,                kNoParams,                list_chart_roster_files},
    {"vk_store_get",                      Sync,  None,                kKey,                     vk_store_get},
    {"vk_store_set",                      Sync,  None,                kKeyValue,                vk_store_set},
    {"vk_store_delete",                   Sync,  None,                kKey,                     vk_store_delete},
    {"vk_secret_get_or_create",           Sync,  None,                kNoParams,                vk_secret_get_or_create},
    {"vk_install_id",                     Sync,  None,                kNoParams,                vk_install_id},
    {"vk_grant_call_media",               Sync,  None,                kLabel,                   vk_grant_call_media},
    {"google_oauth",                      Async, None,                kApiBase,                 google_oauth},
    {"engine_base",                       Sync,  None,                kNoParams,                engine_base},
    {"engine_post",                       Async, Gate::EngineRequest, kEnginePost,              engine_post},
    {"engine_health",                     Async, Gate::EngineHealth,  kNoParams,                engine_health},
    {"whatsapp_status",                   Sync,  WhatsApp,            kNoParams,                whatsapp::whatsapp_status},
    {"whatsapp_start",                    Async, WhatsApp,            kNoParams,                whatsapp::whatsapp_start},
    {"whatsapp_begin_pairing",            Async, WhatsApp,            kNoParams,                whatsapp::whatsapp_begin_pairing},
    {"whatsapp_send_command",             Async, WhatsApp,            kCommand,                 whatsapp::whatsapp_send_command},
    {"whatsapp_shutdown",                 Async, WhatsApp,            kNoParams,                whatsapp::whatsapp_shutdown},
    {"whatsapp_disconnect_and_erase",     Async, WhatsApp,            kNoParams,                whatsapp::whatsapp_disconnect_and_erase},
    {"spatial_repository_status",         Async, Locked,              kNoParams,                spatial::spatial_repository_status},
    {"spatial_project_unlock",            Async, Locked,              kNoParams,                spatial::spatial_project_unlock},
    {"spatial_project_lock",              Async, Locked,              kNoParams,                spatial::spatial_project_lock},
    {"spatial_recovery_export",           Async, Locked,              kPassphrase,              spatial::spatial_recovery_export},
    {"spatial_recovery_import",           Async, Locked,              kPassphraseEnvelope,      spatial::spatial_recovery_import},
    {"spatial_project_create",            Async, Locked,              kInput,                   spatial::spatial_project_create},
    {"spatial_project_list",              Async, Locked,              kOwner,                   spatial::spatial_project_list},
    {"spatial_project_get",               Async, Locked,              kOwnerProject,            spatial::spatial_project_get},
    {"spatial_revision_get",              Async, Locked,              kOwnerProjectRevision,    spatial::spatial_revision_get},
    {"spatial_revision_append",           Async, Locked,              kOwnerProjectInput,       spatial::spatial_revision_append},
    {"spatial_artifact_get",              Async, Locked,              kOwnerArtifact,           spatial::spatial_artifact_get},
    {"spatial_artifact_put",              Async, Locked,              kInput,                   spatial::spatial_artifact_put},
    {"spatial_migration_begin",           Async, Locked,              kInput,                   migration::spatial_migration_begin},
    {"spatial_migration_get",             Async, Locked,              kOwnerRun,                migration::spatial_migration_get},
    {"spatial_migration_item_record",     Async, Locked,              kInput,                   migration::spatial_migration_item_record},
    {"spatial_migration_item_get",        Async, Locked,              kOwnerRunItem,            migration::spatial_migration_item_get},
    {"spatial_migration_item_transition", Async, Locked,              kInput,                   migration::spatial_migration_item_transition},
    {"spatial_migration_backup_store",    Async, Locked,              kInput,                   migration::spatial_migration_backup_store},
    {"spatial_migration_backup_read",     Async, Locked,              kOwnerRun,                migration::spatial_migration_backup_read},
    {"spatial_migration_project_create",  Async, Locked,              kInput,                   migration::spatial_migration_project_create},
    {"spatial_migration_revision_append", Async, Locked,              kAccessInput,             migration::spatial_migration_revision_append},
    {"spatial_migration_stage_advance",   Async, Locked,              kInput,                   migration::spatial_migration_stage_advance},
    {"spatial_migration_rollback",        Async, Locked,              kInput,                   migration::spatial_migration_rollback},
    {"spatial_migration_recovery_export", Async, Locked,              kMigrationRecoveryExport, migration::spatial_migration_recovery_export},
    {"spatial_migration_recovery_import", Async, Locked,              kMigrationRecoveryImport, migration::spatial_migration_recovery_import},
    {"spatial_migration_artifact_put",    Async, Locked,              kAccessInput,             migration::spatial_migration_artifact_put},
};
// clang-format on

static_assert(std::size(kRows) == 54);

// The reader's verdict on one keyed argument, with the texts the real
// readers give. Values are checked where they lie: nothing is copied, so a
// secret leaves no copy behind.
Expected<void, std::string> check_param(const Invocation& invocation, const Param& param) {
  // The lookup has three outcomes: an error, reported as invalid arguments for this key; a null
  // pointer, when the key is absent; or a pointer into the invocation's own arguments.
  auto found = framework::detail::lookup_argument(invocation, param.key);
  if (!found) {
    return unexpected(
        framework::invalid_args_message(param.key, invocation.command(), found.error()));
  }
  const nlohmann::json* value = *found;
  // JSON null counts as absent only for an optional argument. {"timeoutMs": null} is accepted
  // here, whereas {"key": null} on a required Text argument goes on to the type check and fails
  // there as not a string, not as a missing key.
  if (value == nullptr || (param.optional && value->is_null())) {
    if (param.optional) return {};
    return unexpected(framework::missing_required_key_message(param.key, invocation.command()));
  }
  // Stays empty as long as the value passes; the test after the switch takes any text in it as a
  // rejection.
  std::string cause;
  switch (param.type) {
    case ParamType::Text:
    case ParamType::Secret:
      if (!value->is_string()) cause = framework::invalid_type_message(*value, "a string");
      break;
    case ParamType::U64:
      // Only the verdict is used and the number is dropped. A value such as -1 lies outside the
      // range and leaves the reader's own text as the cause.
      if (auto read = framework::read_u64_value(*value); !read) cause = std::move(read.error());
      break;
    case ParamType::Json:
    case ParamType::Record:
      // A record's shape is its own reader's to judge; present is all that
      // can be said here.
      break;
  }
  if (cause.empty()) return {};
  return unexpected(framework::invalid_args_message(param.key, invocation.command(), cause));
}

// Serves the paths on which no body runs to read and wipe the secrets itself. The row is needed
// because it alone says which keys are secret. Some callers get here before any argument was
// checked, so the key may be absent or hold something other than a string, and wipe_text_argument
// has to cope with both.
void wipe_secrets(const CommandRow& row, Invocation& invocation) {
  for (const Param& param : row.params) {
    if (param.type == ParamType::Secret) invocation.wipe_text_argument(param.key);
  }
}

// The commands that take the spatial state's lock (every spatial and
// migration command but the migration recovery import, which takes none).
bool waits_for_spatial_state(const CommandRow& row) {
  // The exception is matched by its text, so renaming that row in kRows means renaming it here
  // too; otherwise the import would start to wait in the queue for a lock it does not take.
  return row.gate == Gate::SpatialLocked && row.name != "spatial_migration_recovery_import";
}

// On the main thread: queues the command in its state's queue, where it waits
// for a runner instead of a thread of its own blocked on the state's lock.
// Without a registered state it runs as any asynchronous command, which
// rejects it with the framework's text. So does a call from any window but
// the main one: its body answers (an unreadable argument, else LOCKED) before
// it would take the lock, so it must not wait for runners that may be held on
// that lock for as long as a keyring takes to answer.
void queue_spatial_command(const CommandRow& row, Invocation invocation) {
  auto state = spatial::spatial_state_arg(invocation);
  if (!state) return framework::dispatch_async(std::move(invocation), row.body);
  auto window = framework::calling_window(invocation);
  if (!window || !spatial::require_main_caller(*window))
    return framework::dispatch_async(std::move(invocation), row.body);
  // Fetched before the submit call because the lambda's capture moves the invocation away, and C++
  // does not fix the order in which the arguments of a call are evaluated.
  Runtime& runtime = invocation.app().runtime();
  (*state)->commands.submit(
      runtime, [&row, invocation = std::move(invocation)](JobStart start) mutable {
        // The body runs inside the job, so the runner is occupied until it returns. Each way
        // through this lambda moves the invocation or its responder exactly once, which keeps the
        // call to a single answer.
        if (start) return row.body(std::move(invocation));
        // The command was never started, so its body cannot clear the passphrase; this has to
        // happen before the call is rejected.
        wipe_secrets(row, invocation);
        // Closed for the exit: the repository is closing, so the command finds
        // it locked. A runner the runtime could not start is said as such.
        if (start.error().message == kQueueClosedMessage) {
          return std::move(invocation.responder())
              .reject(spatial::serialize_spatial_error(spatial::kLocked));
        }
        std::move(invocation.responder()).reject_message(start.error().message);
      });
}

}  // namespace

// The switch has no default, so a compiler that checks enum coverage can point out a Gate added
// without an answer. The null at the end belongs to Gate::None; answer_unavailable does not ask
// for it, since it holds no window for an ungated row.
nlohmann::ordered_json gate_error(Gate gate) {
  switch (gate) {
    case Gate::None:
      break;
    case Gate::SpatialLocked:
      return spatial::serialize_spatial_error(spatial::kLocked);
    case Gate::EngineHealth:
      return "Engine health request is not allowed";
    case Gate::EngineRequest:
      return "Engine request is not allowed";
    case Gate::WhatsApp:
      return "VK-WA-LOCAL-PROTOCOL";
  }
  return nullptr;
}

std::span<const CommandRow> command_rows() noexcept { return kRows; }

std::string not_available_message(std::string_view name) {
  return "command `" + std::string(name) + "` is not available in this build";
}

// Keeps the order of errors a real body would give. Take the spatial_recovery_export row and a
// window other than main: a passphrase of 5 is rejected as an invalid argument, a string
// passphrase gets the LOCKED object, and the same string sent from main gets the not-available
// text. Each exit wipes the secrets before it answers, and a new early return must do the same.
void answer_unavailable(const CommandRow& row, Invocation invocation) {
  // Left empty for an ungated row, which is what switches off the label test near the end and lets
  // callers without a webview window through.
  std::optional<framework::WebviewWindow> window;
  if (row.gate != Gate::None) {
    auto called_from = framework::calling_window(invocation);
    if (!called_from) {
      wipe_secrets(row, invocation);
      framework::reject_parameter_error(invocation, called_from.error());
      return;
    }
    window = std::move(*called_from);
    if (row.gate == Gate::SpatialLocked) {
      // Checked ahead of the keyed arguments, so a call with both an unregistered state and a bad
      // argument is told about the state.
      if (auto state = spatial::spatial_state_arg(invocation); !state) {
        wipe_secrets(row, invocation);
        framework::reject_parameter_error(invocation, state.error());
        return;
      }
    }
  }
  // Stops at the first bad argument in row order: if runId and itemId are both missing, the caller
  // hears of runId only.
  for (const Param& param : row.params) {
    if (auto checked = check_param(invocation, param); !checked) {
      wipe_secrets(row, invocation);
      framework::reject_parameter_error(invocation, checked.error());
      return;
    }
  }
  // No argument is read after this point, so one wipe covers both remaining answers.
  wipe_secrets(row, invocation);
  if (window && window->label() != "main") {
    std::move(invocation.responder()).reject(gate_error(row.gate));
    return;
  }
  std::move(invocation.responder()).reject_message(not_available_message(row.name));
}

// The registered kind can differ from the one in the row: queued spatial rows are Async in kRows
// but Sync in the table, so command_rows is no guide to how the table dispatches them.
framework::CommandTable build_command_table() {
  framework::CommandTable table;
  for (const CommandRow& row : kRows) {
    // The null test has to come first. A spatial row without a body must fall to
    // answer_unavailable, because queue_spatial_command calls row.body without looking at it.
    if (row.body != nullptr && waits_for_spatial_state(row)) {
      // Asynchronous all the same: the main thread only queues it.
      table.add(row.name, CommandKind::Sync, [&row](Invocation invocation) {
        queue_spatial_command(row, std::move(invocation));
      });
    } else if (row.body != nullptr) {
      table.add(row.name, row.kind, row.body);
    } else {
      table.add(row.name, row.kind,
                [&row](Invocation invocation) { answer_unavailable(row, std::move(invocation)); });
    }
  }
  return table;
}

// The table is const once built, so no command can be added after the handler exists. Holding it
// through a shared pointer keeps it alive as long as the last copy of the handler.
framework::InvokeHandler command_router() {
  auto table = std::make_shared<const framework::CommandTable>(build_command_table());
  return [table](Invocation& invocation) { return table->dispatch(invocation); };
}

}  // namespace vk::app
