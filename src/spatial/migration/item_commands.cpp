/*
 * Records the pending items of a migration run and reads single items back. A record passes the
 * strict reader, then the form checks that need no store, then a search of the run's opened
 * backup, and only then reaches the store's insert. Both commands finish with the same two steps,
 * migration_item_from_stored and serialize_migration_item, so a recorded and a fetched item have
 * the same shape. The transition command in item_transition.cpp builds its answer with the same
 * pair.
 */
#include "spatial/migration/item_commands.hpp"

#include <utility>

#include "framework/value_reader.hpp"
#include "json/compact.hpp"
#include "json/text_rules.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/migration/identifier_rules.hpp"
#include "spatial/migration/migration_backup.hpp"
#include "spatial/migration/migration_records.hpp"
#include "spatial/records.hpp"
#include "store/migration_items.hpp"
#include "store/migration_queries.hpp"

namespace vk::migration {
namespace {

using framework::field;
using framework::Presence;
using framework::read_optional_any_value;
using framework::read_text_value;
using spatial::kValidation;

// validate_item_input lets no other status through, so the new row takes this constant instead of
// the input's text.
constexpr std::string_view kPending = "PENDING";

// The two Optional fields are read only so that a null in them is accepted; validate_item_input
// refuses an input that carries a value in either.
constexpr auto kItemInputSpec = framework::record_spec(
    "MigrationItemInput", field<&MigrationItemInput::owner_id, read_text_value>("ownerId"),
    field<&MigrationItemInput::run_id, read_text_value>("runId"),
    field<&MigrationItemInput::source_key, read_text_value>("sourceKey"),
    field<&MigrationItemInput::source_checksum, read_text_value>("sourceChecksum"),
    field<&MigrationItemInput::status, read_text_value>("status"),
    field<&MigrationItemInput::destination, read_optional_any_value>("destination",
                                                                     Presence::Optional),
    field<&MigrationItemInput::warnings, read_optional_any_value>("warnings", Presence::Optional),
    field<&MigrationItemInput::updated_at, read_text_value>("updatedAt"));

SpatialResult<void> validate_item_input(const MigrationItemInput& input) {
  // The source checksum goes in the inventory checksum's place because both have the same form;
  // nothing is compared with the run's inventory here.
  if (auto valid =
          validate_owner_run_inventory(input.owner_id, input.run_id, input.source_checksum);
      !valid)
    return valid;
  // A pending item has no outcome yet, so a destination or warnings is refused even when well
  // formed: warnings of null reads as absent and passes, while an empty array is a value and
  // fails.
  if (!validate_request_text(input.source_key) || !is_rfc3339_timestamp(input.updated_at) ||
      input.status != kPending || input.destination || input.warnings)
    return unexpected(kValidation);
  return {};
}

// The run's backup snapshot must hold the source present with exactly this
// key and checksum; a MISSING source has no result there, so none is ever
// recorded for it.
SpatialResult<void> check_source_present(const SpatialRepository& repository,
                                         const MigrationItemInput& input) {
  auto read = read_run_and_backup(repository, input.owner_id, input.run_id);
  if (!read) return unexpected(read.error());
  auto snapshot = load_run_backup_snapshot(repository, input.owner_id, read->first, read->second);
  if (!snapshot) return unexpected(snapshot.error());
  for (const LegacySourceResult& source : snapshot->sources) {
    // Both values must match the same source. A known key with another checksum means other
    // content than the backup holds, and falls through to VALIDATION.
    if (source.source_key == input.source_key && source.source_checksum == input.source_checksum)
      return {};
  }
  return unexpected(kValidation);
}

void append_optional_json_member(std::string& out, std::string_view key,
                                 const std::optional<json::Value>& value) {
  // Writes the key even when the value is absent, so the object keeps the same members for each
  // item. The caller places the commas.
  json::append_json_string(out, key);
  out += ':';
  // Values read back from stored text always write; a failure would be a
  // broken invariant, written as null rather than as half a value.
  if (!value || !json::append_compact_json(out, *value)) out += "null";
}

}  // namespace

Expected<MigrationItemInput, std::string> read_migration_item_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats) {
  // Must come before the record is read: a parsed object holds one value per key, so only the
  // repeats scope can tell that a key came twice.
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  return framework::read_record(value, kItemInputSpec);
}

SpatialResult<MigrationItem> migration_item_from_stored(store::MigrationItem stored) {
  // The values are positional and must follow the field order of MigrationItem. Six of them are
  // plain strings, so swapping two would still compile. The two empty places are destination and
  // warnings, filled below from texts that these moves leave in place.
  MigrationItem item{std::move(stored.id),
                     std::move(stored.run_id),
                     std::move(stored.source_key),
                     std::move(stored.source_checksum),
                     std::move(stored.status),
                     std::nullopt,
                     std::nullopt,
                     std::move(stored.updated_at)};
  // A row without this text leaves the field empty, whereas a text that does not parse fails the
  // whole item.
  if (stored.destination_json) {
    auto destination = spatial::parse_stored_json(*stored.destination_json);
    if (!destination) return unexpected(destination.error());
    item.destination = std::move(*destination);
  }
  if (stored.warning_json) {
    auto warnings = spatial::parse_stored_json(*stored.warning_json);
    if (!warnings) return unexpected(warnings.error());
    item.warnings = std::move(*warnings);
  }
  return item;
}

std::string serialize_migration_item(const MigrationItem& item) {
  // The members are written one by one to fix their order. A fresh item has
  // "destination":null,"warnings":null between its status and its updatedAt.
  std::string out = "{";
  append_text_member(out, "id", item.id);
  out += ',';
  append_text_member(out, "runId", item.run_id);
  out += ',';
  append_text_member(out, "sourceKey", item.source_key);
  out += ',';
  append_text_member(out, "sourceChecksum", item.source_checksum);
  out += ',';
  append_text_member(out, "status", item.status);
  out += ',';
  append_optional_json_member(out, "destination", item.destination);
  out += ',';
  append_optional_json_member(out, "warnings", item.warnings);
  out += ',';
  append_text_member(out, "updatedAt", item.updated_at);
  out += '}';
  return out;
}

void spatial_migration_item_record(framework::Invocation invocation) {
  MigrationItemInput input;
  auto call = MigrationCall::open_with(invocation, arg("input", input));
  if (!call) return;
  // The form is settled before the repository is entered, so a malformed input costs no store read
  // and no opening of the backup.
  if (auto valid = validate_item_input(input); !valid) return call->reject(valid.error());
  auto recorded = call->with_repository(
      [&](const SpatialRepository& repository) -> SpatialResult<store::MigrationItem> {
        if (auto present = check_source_present(repository, input); !present)
          return unexpected(present.error());
        // The id is computed from the run, the source key and the checksum, so a repeated record
        // leads to the same item instead of a second one. The row has no owner field, which is why
        // the owner is passed to the store separately.
        const store::MigrationItem item{
            store::migration_item_id(input.run_id, input.source_key, input.source_checksum),
            input.run_id,
            input.source_key,
            input.source_checksum,
            std::string(kPending),
            std::nullopt,
            std::nullopt,
            input.updated_at};
        return from_store(store::record_migration_item(*repository.store, input.owner_id, item));
      });
  if (!recorded) return call->reject(recorded.error());
  // The answer comes from the row the store returned, not from the input, so a repeat shows what
  // is really stored.
  auto item = migration_item_from_stored(std::move(*recorded));
  if (!item) return call->reject(item.error());
  call->answer(serialize_migration_item(*item));
}

void spatial_migration_item_get(framework::Invocation invocation) {
  std::string owner_id;
  std::string run_id;
  std::string item_id;
  auto call = MigrationCall::open_with(invocation, arg("ownerId", owner_id), arg("runId", run_id),
                                       arg("itemId", item_id));
  if (!call) return;
  if (!validate_request_text(owner_id) || !validate_request_text(run_id) ||
      !is_lower_hex_digest(item_id))
    return call->reject(kValidation);
  auto stored = call->with_repository([&](const SpatialRepository& repository) {
    return read_store(repository, [&](store::Connection& connection) {
      return store::load_migration_item(connection, owner_id, item_id);
    });
  });
  if (!stored) return call->reject(stored.error());
  // The load goes by owner and item id only, so the run is compared here. The empty result has to
  // be tested first, because the second test dereferences it.
  if (!*stored || (*stored)->run_id != run_id) return call->answer(std::string("null"));
  auto item = migration_item_from_stored(std::move(**stored));
  if (!item) return call->reject(item.error());
  call->answer(serialize_migration_item(*item));
}

}  // namespace vk::migration
