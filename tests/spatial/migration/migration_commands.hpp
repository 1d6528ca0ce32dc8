/*
 * Binds each migration command's name to its handler and builds the table that command tests
 * dispatch through. The handlers come from the migration headers, and the bindings are laid over
 * the spatial commands, so one test can call both sets. MigrationCommandTest passes the finished
 * table to its base class by default, and its helpers then reach the handlers by name string
 * alone.
 */
#pragma once
// The migration's commands under the names and kinds the shell's router
// serves them with (see spatial/spatial_commands.hpp), for tests that drive
// them without the application layer.
#include "framework/command_table.hpp"
#include "spatial/migration/artifact_commands.hpp"
#include "spatial/migration/backup_commands.hpp"
#include "spatial/migration/item_commands.hpp"
#include "spatial/migration/item_transition.hpp"
#include "spatial/migration/project_commands.hpp"
#include "spatial/migration/recovery_file.hpp"
#include "spatial/migration/run_commands.hpp"
#include "spatial/migration/stage_commands.hpp"
#include "spatial/spatial_commands.hpp"

namespace vk::migration::testing {

// Each name repeats its handler's identifier. A renamed handler stops this from compiling, but a
// misspelt string shows up only when a test calls that name. A new command needs a row here before
// tests using this table can reach it.
inline constexpr spatial::CommandBinding kMigrationCommands[] = {
    {"spatial_migration_begin", framework::CommandKind::Async, spatial_migration_begin},
    {"spatial_migration_get", framework::CommandKind::Async, spatial_migration_get},
    {"spatial_migration_item_record", framework::CommandKind::Async, spatial_migration_item_record},
    {"spatial_migration_item_get", framework::CommandKind::Async, spatial_migration_item_get},
    {"spatial_migration_item_transition", framework::CommandKind::Async,
     spatial_migration_item_transition},
    {"spatial_migration_backup_store", framework::CommandKind::Async,
     spatial_migration_backup_store},
    {"spatial_migration_backup_read", framework::CommandKind::Async, spatial_migration_backup_read},
    {"spatial_migration_project_create", framework::CommandKind::Async,
     spatial_migration_project_create},
    {"spatial_migration_revision_append", framework::CommandKind::Async,
     spatial_migration_revision_append},
    {"spatial_migration_stage_advance", framework::CommandKind::Async,
     spatial_migration_stage_advance},
    {"spatial_migration_rollback", framework::CommandKind::Async, spatial_migration_rollback},
    {"spatial_migration_recovery_export", framework::CommandKind::Async,
     spatial_migration_recovery_export},
    {"spatial_migration_recovery_import", framework::CommandKind::Async,
     spatial_migration_recovery_import},
    {"spatial_migration_artifact_put", framework::CommandKind::Async,
     spatial_migration_artifact_put},
};

// Every spatial and migration command, and nothing else.
inline framework::CommandTable migration_command_table() {
  framework::CommandTable table = spatial::spatial_command_table();
  // The bindings go into a local table, so every call returns a fresh one and a fixture can own
  // its copy.
  spatial::add_commands(table, kMigrationCommands);
  return table;
}

}  // namespace vk::migration::testing
