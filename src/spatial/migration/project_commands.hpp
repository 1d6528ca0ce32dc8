#pragma once
// The run's project and its first revision: creating the project that receives
// the legacy floor plan, and appending the migration revision to it, in the
// migration command frame (command_frame.hpp).
#include <string>

#include "common/expected.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "framework/repeated_keys.hpp"
#include "json/value.hpp"
#include "spatial/projects.hpp"

namespace vk::migration {

// The `input` of spatial_migration_project_create.
struct MigrationProjectCreateInput {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  spatial::SpatialProjectCreateInput project;
  std::string updated_at;
};

// Reads the record from an object of exactly "ownerId", "runId",
// "inventoryChecksum", "project", "updatedAt" (none given twice, in the
// project neither) or from the array of the five values in that order. The
// failure is the value reader's text.
[[nodiscard]] Expected<MigrationProjectCreateInput, std::string>
read_migration_project_create_input(const json::Value& value,
                                    const framework::RepeatedKeyScope& repeats = {});

// Command `spatial_migration_project_create`, argument `input`: checks the
// input, binds the project to the run's backed-up floor plan (property
// program of its type, display unit "metre", creation time its capturedAt,
// byte for byte), creates the project with a fresh wrapped key while the run
// moves to PROJECT_CREATED, proves the stored envelope opens and answers
// {"run","project"}. An identical repeat answers the stored rows.
void spatial_migration_project_create(framework::Invocation invocation);

// Command `spatial_migration_revision_append`, arguments `access`
// (MigrationAccessInput) and `input` (SpatialRevisionAppendInput): the
// ordinary append's checks, then the migration revision's metadata, contract
// and report against the run's opened backup, then the append with migration
// access; answers {"revision","replayed","activeRevisionMoved"}.
void spatial_migration_revision_append(framework::Invocation invocation);

}  // namespace vk::migration

namespace vk::framework {

template <>
struct ArgReader<migration::MigrationProjectCreateInput> {
  static Expected<migration::MigrationProjectCreateInput, std::string> read(
      const nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    return migration::read_migration_project_create_input(value, repeats);
  }
};

}  // namespace vk::framework
