/*
 * Handles the commands that begin a migration run and read one back. Each opens a MigrationCall to
 * fill its arguments, validates them before using the repository, and ends in one reject or
 * answer. When no call is opened, the handler just returns.
 */
#include "spatial/migration/run_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/text_rules.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/migration/migration_records.hpp"
#include "store/migration_queries.hpp"
#include "store/migration_writes.hpp"

namespace vk::migration {

void spatial_migration_begin(framework::Invocation invocation) {
  MigrationBeginInput input;
  auto call = MigrationCall::open_with(invocation, arg("input", input));
  if (!call) return;
  // Validated first, so a bad input never reaches begin_migration_run.
  if (auto valid = validate_migration_begin_input(input); !valid)
    return call->reject(valid.error());
  auto run = call->with_repository(
      [&input](const SpatialRepository& repository) -> SpatialResult<store::MigrationRun> {
        return from_store(store::begin_migration_run(*repository.store, input));
      });
  if (!run) return call->reject(run.error());
  call->answer(serialize_migration_run(*run));
}

void spatial_migration_get(framework::Invocation invocation) {
  std::string owner_id;
  std::string run_id;
  auto call = MigrationCall::open_with(invocation, arg("ownerId", owner_id), arg("runId", run_id));
  if (!call) return;
  if (!validate_request_text(owner_id) || !validate_request_text(run_id))
    return call->reject(spatial::kValidation);
  // Two layers come back: the outer result holds a failure, the inner one is empty when no run was
  // found.
  auto run = call->with_repository([&](const SpatialRepository& repository) {
    return read_store(repository, [&](store::Connection& connection) {
      return store::load_migration_run(connection, owner_id, run_id);
    });
  });
  if (!run) return call->reject(run.error());
  // A run that is not found is an answer, the JSON text null, and not an error.
  call->answer(*run ? serialize_migration_run(**run) : std::string("null"));
}

}  // namespace vk::migration
