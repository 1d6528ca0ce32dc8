#include "spatial/revisions.hpp"

#include <optional>
#include <utility>

#include "framework/params.hpp"
#include "json/compact.hpp"
#include "json/compact_check.hpp"
#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "platform/heap.hpp"
#include "spatial/revision_validation.hpp"
#include "spatial/spatial_state.hpp"
#include "store/project_queries.hpp"

namespace vk::spatial {
namespace {

// From this size of snapshot text on, the append hands the memory of the
// freed argument trees back to the system before the store builds its rows:
// the allocator would keep it for reuse, but in arenas the store's large
// blocks do not come from, so both would count at the peak (about 5x the text
// at the 2 MiB cap, about 1.3x after). Below it the release costs more than
// it saves.
constexpr std::size_t kReleaseTreeFromBytes = std::size_t{1} << 20;

struct RevisionArgs {
  std::string owner_id;
  std::string project_id;
};

// Reads ownerId and projectId in this order; the framework's text on failure.
Expected<RevisionArgs, std::string> read_owner_and_project(
    const framework::Invocation& invocation) {
  auto owner_id = framework::required_arg<std::string>(invocation, "ownerId");
  if (!owner_id) return unexpected(std::move(owner_id.error()));
  auto project_id = framework::required_arg<std::string>(invocation, "projectId");
  if (!project_id) return unexpected(std::move(project_id.error()));
  return RevisionArgs{std::move(*owner_id), std::move(*project_id)};
}

SpatialResult<store::StoredCommand> prepare_command(SpatialCommand&& command) {
  store::StoredCommand stored;
  auto actor = serialize_actor_json(command.actor);
  if (!actor) return unexpected(actor.error());
  stored.actor_json = std::move(*actor);
  if (command.actor.kind == "user") stored.user_id = std::move(command.actor.id);
  auto payload = serialize_json_text(command.payload);
  if (!payload) return unexpected(payload.error());
  stored.normalized_payload_json = std::move(*payload);
  stored.id = std::move(command.command_id);
  stored.device_id = std::move(command.device_id);
  stored.idempotency_key = std::move(command.idempotency_key);
  stored.base_revision_hash = std::move(command.base_revision_hash);
  stored.type = std::move(command.type);
  stored.schema_version = command.schema_version;
  stored.payload_hash = std::move(command.payload_hash);
  return stored;
}

// The revision as the owner may see it: none when the project is not visible
// to the owner or has no such revision. Runs under the state's shared hold.
SpatialResult<std::optional<SpatialRevisionEnvelope>> read_revision(store::LocalStore& local_store,
                                                                    const RevisionArgs& args,
                                                                    std::string_view revision_id) {
  std::optional<store::StoredRevision> row;
  {
    auto store_hold = store::lock_repository_store(local_store);
    auto project = store::load_visible_project(*store_hold, args.owner_id, args.project_id);
    if (!project) return unexpected(spatial_error_from_store(project.error()));
    if (!*project) return std::optional<SpatialRevisionEnvelope>();
    auto found = store::load_revision_row(*store_hold, args.project_id, revision_id);
    if (!found) return unexpected(spatial_error_from_store(found.error()));
    row = std::move(*found);
  }
  if (!row) return std::optional<SpatialRevisionEnvelope>();
  auto envelope = revision_envelope_from_row(std::move(*row));
  if (!envelope) return unexpected(envelope.error());
  return std::optional<SpatialRevisionEnvelope>(std::move(*envelope));
}

SpatialResult<SpatialRevisionEnvelope> envelope_from_row(store::StoredRevision&& row,
                                                         std::optional<json::Value> snapshot) {
  store::StoredRevision consumed = std::move(row);
  if (!snapshot) {
    auto parsed = parse_stored_json(consumed.normalized_snapshot_json);
    if (!parsed) return unexpected(kIntegrity);
    snapshot = std::move(*parsed);
  }
  auto author = deserialize_spatial_actor(consumed.author_json);
  if (!author) return unexpected(kIntegrity);
  SpatialRevisionEnvelope envelope;
  envelope.revision_id = std::move(consumed.id);
  envelope.project_id = std::move(consumed.project_id);
  envelope.revision_number = consumed.revision_number;
  envelope.parent_revision_id = std::move(consumed.parent_revision_id);
  envelope.parent_content_hash = std::move(consumed.parent_content_hash);
  envelope.schema_version = consumed.schema_version;
  envelope.snapshot = std::move(*snapshot);
  envelope.ordered_command_ids = std::move(consumed.ordered_command_ids);
  envelope.verification_state = std::move(consumed.verification_state);
  envelope.provenance_digest = std::move(consumed.provenance_digest);
  envelope.content_hash = std::move(consumed.content_hash);
  envelope.author = std::move(*author);
  envelope.reason = std::move(consumed.reason);
  envelope.created_at = std::move(consumed.created_at);
  return envelope;
}

// The append's answer; `snapshot_text`, when present, stands for the
// envelope's snapshot.
struct AppendAnswer {
  RevisionAppendResult result;
  std::optional<std::string> snapshot_text;
  // The input's snapshot tree when it is small: freeing it is not on the way
  // to the answer, so it goes after the answer does.
  json::Value spent_snapshot;
};

// Prepares the rows and appends them; the stored revision as an envelope.
SpatialResult<AppendAnswer> append(store::LocalStore& local_store, const RevisionArgs& args,
                                   SpatialRevisionAppendInput&& input,
                                   std::string&& snapshot_text) {
  // Asked of the text rather than the tree: one vectorised pass over bytes
  // instead of a walk over nodes.
  const bool reads_back = json::is_own_compact_text(snapshot_text);
  // A large tree is freed before the write allocates, so that the two never
  // hold memory together; a small one is kept until the answer has gone.
  const bool large = snapshot_text.size() >= kReleaseTreeFromBytes;
  json::Value spent_snapshot;
  if (!large) spent_snapshot = std::move(input.revision.snapshot);
  auto prepared = prepare_revision_rows(std::move(input), std::move(snapshot_text));
  if (!prepared) return unexpected(prepared.error());
  // A large input's tree is gone now (prepared took what it needed).
  if (large) platform::release_free_heap();
  auto outcome = store::append_revision(local_store, args.owner_id, args.project_id, std::nullopt,
                                        std::move(*prepared));
  if (!outcome) return unexpected(spatial_error_from_store(outcome.error()));
  AppendAnswer answer;
  SpatialResult<SpatialRevisionEnvelope> envelope = unexpected(kIntegrity);
  if (!outcome->replayed && reads_back) {
    // A fresh append reads back, in its own transaction, the compact text just
    // written from the input: it parses, and its value writes back to these
    // same bytes, so the text stands in for the tree.
    answer.snapshot_text = std::move(outcome->revision.normalized_snapshot_json);
    envelope = envelope_from_row(std::move(outcome->revision), json::Value());
  } else {
    envelope = envelope_from_row(std::move(outcome->revision), std::nullopt);
  }
  if (!envelope) return unexpected(envelope.error());
  answer.result =
      RevisionAppendResult{std::move(*envelope), outcome->replayed, outcome->active_revision_moved};
  answer.spent_snapshot = std::move(spent_snapshot);
  return answer;
}

}  // namespace

SpatialResult<std::string> serialize_json_text(const json::Value& value) {
  auto text = json::to_compact_json(value);
  if (!text) return unexpected(kValidation);
  return std::move(*text);
}

SpatialResult<std::string> serialize_actor_json(const SpatialActor& actor) {
  if (!is_well_formed_utf8(actor.kind) || !is_well_formed_utf8(actor.id))
    return unexpected(kValidation);
  std::string text;
  write_spatial_actor_json(text, actor);
  return text;
}

SpatialResult<store::PreparedRevision> prepare_revision_rows(SpatialRevisionAppendInput&& input) {
  auto snapshot = serialize_json_text(input.revision.snapshot);
  if (!snapshot) {
    // The input is dropped here as on every failure.
    SpatialRevisionAppendInput dropped = std::move(input);
    return unexpected(snapshot.error());
  }
  return prepare_revision_rows(std::move(input), std::move(*snapshot));
}

SpatialResult<store::PreparedRevision> prepare_revision_rows(SpatialRevisionAppendInput&& input,
                                                             std::string&& snapshot_text) {
  SpatialRevisionAppendInput consumed = std::move(input);
  SpatialRevisionEnvelope& revision = consumed.revision;
  store::PreparedRevision prepared;
  prepared.commands.reserve(consumed.commands.size());
  for (SpatialCommand& command : consumed.commands) {
    auto stored = prepare_command(std::move(command));
    if (!stored) return unexpected(stored.error());
    prepared.commands.push_back(std::move(*stored));
  }
  prepared.normalized_snapshot_json = std::move(snapshot_text);
  auto engine = serialize_json_text(consumed.engine_provenance);
  if (!engine) return unexpected(engine.error());
  prepared.engine_provenance_json = std::move(*engine);
  auto author = serialize_actor_json(revision.author);
  if (!author) return unexpected(author.error());
  prepared.author_json = std::move(*author);
  if (consumed.migration_report) {
    auto report = serialize_json_text(*consumed.migration_report);
    if (!report) return unexpected(report.error());
    prepared.migration_report_json = std::move(*report);
  }
  prepared.id = std::move(revision.revision_id);
  prepared.revision_number = revision.revision_number;
  prepared.parent_revision_id = std::move(revision.parent_revision_id);
  prepared.parent_content_hash = std::move(revision.parent_content_hash);
  prepared.schema_version = revision.schema_version;
  prepared.content_hash = std::move(revision.content_hash);
  prepared.verification_state = std::move(revision.verification_state);
  prepared.provenance_digest = std::move(revision.provenance_digest);
  prepared.reason = std::move(revision.reason);
  prepared.created_at = std::move(revision.created_at);
  return prepared;
}

SpatialResult<SpatialRevisionEnvelope> revision_envelope_from_row(store::StoredRevision&& row) {
  return envelope_from_row(std::move(row), std::nullopt);
}

void spatial_revision_get(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  auto args = read_owner_and_project(invocation);
  if (!args) return framework::reject_parameter_error(invocation, args.error());
  auto revision_id = framework::required_arg<std::string>(invocation, "revisionId");
  if (!revision_id) return framework::reject_parameter_error(invocation, revision_id.error());
  if (!admit_main_caller(invocation, caller->window)) return;
  if (!is_safe_text(args->owner_id) || !is_identifier(args->project_id) ||
      !is_uuid_v7(*revision_id))
    return reject_spatial(invocation, kValidation);

  SpatialResult<std::optional<SpatialRevisionEnvelope>> outcome = unexpected(kLocked);
  {
    auto hold = lock_spatial_state(*caller->state);
    if (hold->has_value()) outcome = read_revision(*(*hold)->store, *args, *revision_id);
  }
  if (!outcome) return reject_spatial(invocation, outcome.error());
  std::string answer;
  if (*outcome) {
    write_revision_envelope_json(answer, **outcome);
  } else {
    answer = "null";
  }
  std::move(invocation.responder()).resolve(std::move(answer));
}

void spatial_revision_append(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  auto args = read_owner_and_project(invocation);
  if (!args) return framework::reject_parameter_error(invocation, args.error());
  auto input = take_revision_append_input(invocation, "input");
  if (!input) return framework::reject_parameter_error(invocation, input.error());
  if (!admit_main_caller(invocation, caller->window)) return;
  std::string snapshot_text;
  if (auto valid =
          validate_revision_append(args->owner_id, args->project_id, *input, &snapshot_text);
      !valid)
    return reject_spatial(invocation, valid.error());

  SpatialResult<AppendAnswer> outcome = unexpected(kLocked);
  {
    auto hold = lock_spatial_state(*caller->state);
    if (hold->has_value())
      outcome = append(*(*hold)->store, *args, std::move(*input), std::move(snapshot_text));
  }
  if (!outcome) return reject_spatial(invocation, outcome.error());
  std::string answer =
      outcome->snapshot_text
          ? write_append_result_json(std::move(outcome->result), *outcome->snapshot_text)
          : write_append_result_json(std::move(outcome->result));
  std::move(invocation.responder()).resolve(std::move(answer));
  // `outcome` (with a small input's tree) is freed here, after the answer.
}

}  // namespace vk::spatial
