/*
 * Checks a revision append by rerunning its arithmetic: field rules come first, then the digests
 * are computed again from the content and compared with the ones supplied.
 * validate_revision_append drives the order: envelope, command count, author, snapshot, size caps,
 * each command, provenance digest, content hash. One content hasher runs through the whole call;
 * the walk over the snapshot feeds it, and it is finished only after the provenance digest has
 * matched. Commands go through check_command in list order and share two sets that expose
 * duplicates. Helpers return early with the same error, so a later check may rely on what an
 * earlier one established.
 */
#include "spatial/revision_validation.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>

#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/compare.hpp"
#include "json/text_rules.hpp"
#include "spatial/snapshot_digest.hpp"
#include "spatial/snapshot_validation.hpp"

namespace vk::spatial {
namespace {

using json::Value;
using Keys = std::span<const std::string_view>;

SpatialResult<void> fail() { return unexpected(kValidation); }

SpatialResult<void> require(bool rule) { return rule ? SpatialResult<void>() : fail(); }

// Keeps only whether the snapshot checker succeeded; its value and its own error are dropped here,
// so a caller sees the one validation error whichever rule failed.
template <class T>
SpatialResult<void> passed(const SnapshotResult<T>& result) {
  return require(result.has_value());
}

constexpr std::size_t kMaxReasonBytes = 200;
// Applies to a command's idempotency key and its device id alike.
constexpr std::size_t kMaxCommandTextBytes = 128;

constexpr std::array<std::string_view, 4> kVerificationStates{"DRAFT", "MEASURED", "USER_VERIFIED",
                                                              "PROFESSIONALLY_VERIFIED"};
// The states a set-verification payload may name without an attestation.
constexpr std::array<std::string_view, 3> kUnattestedStates{"USER_VERIFIED", "MEASURED", "DRAFT"};
// Kept out of the list above because this state needs a payload of another shape, one that carries
// an attestation.
constexpr std::string_view kAttestedState = "PROFESSIONALLY_VERIFIED";

constexpr std::string_view kEntityCreateKeys[] = {"collection", "entity"};
constexpr std::string_view kEntityDeleteKeys[] = {"collection", "deleted"};
constexpr std::string_view kEntityReplaceKeys[] = {"collection", "before", "after"};
constexpr std::string_view kSnapshotRestoreKeys[] = {"sourceRevisionHash", "snapshot"};
constexpr std::string_view kSnapshotInitializeKeys[] = {"snapshot"};
constexpr std::string_view kAttestedKeys[] = {"verificationState", "attestation"};
constexpr std::string_view kUnattestedKeys[] = {"verificationState"};
constexpr std::string_view kAttestationKeys[] = {"verifierId", "credentialReference"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& vocabulary, std::string_view text) {
  return std::find(vocabulary.begin(), vocabulary.end(), text) != vocabulary.end();
}

// The limit counts bytes, not characters: 100 two-byte characters fill a limit of 200, and one
// more byte fails.
bool non_blank_within(std::string_view text, std::size_t max_bytes) {
  return !is_blank(text) && text.size() <= max_bytes;
}

SpatialResult<void> size_within(const Value& value, std::size_t limit) {
  return require(json::check_json_size(value, limit).has_value());
}

// The `id` of an entity, when the entity is an object that has one.
const Value* entity_id(const Value& entity) {
  // The result points into the entity, so it is valid only while the payload lives. Null stands
  // both for a value that is no object and for an object without the member.
  if (!entity.is_object()) return nullptr;
  const auto found = entity.find("id");
  return found == entity.end() ? nullptr : &*found;
}

SpatialResult<void> check_envelope(std::string_view project_id,
                                   const SpatialRevisionEnvelope& revision) {
  if (revision.project_id != project_id) return fail();
  if (!is_uuid_v7(revision.revision_id)) return fail();
  if (revision.revision_number < 1) return fail();
  if (revision.schema_version != 2) return fail();
  if (!is_lower_hex_digest(revision.content_hash)) return fail();
  if (!is_lower_hex_digest(revision.provenance_digest)) return fail();
  if (!non_blank_within(revision.reason, kMaxReasonBytes)) return fail();
  if (!is_rfc3339_timestamp(revision.created_at)) return fail();
  if (!one_of(kVerificationStates, revision.verification_state)) return fail();
  // Parent id and parent hash come together or not at all: a revision with neither is accepted as
  // one without a parent, while an id without a hash compares true with false and fails.
  if (revision.parent_revision_id.has_value() != revision.parent_content_hash.has_value())
    return fail();
  if (revision.parent_revision_id && !is_uuid_v7(*revision.parent_revision_id)) return fail();
  if (revision.parent_content_hash && !is_lower_hex_digest(*revision.parent_content_hash))
    return fail();
  return {};
}

SpatialResult<void> check_set_verification(const Value& payload) {
  const auto state = payload.find("verificationState");
  // The state is read before the key check because its value decides which key set applies. The
  // string test must stay ahead of get_ref below, which needs a string.
  if (state == payload.end() || !state->is_string()) return fail();
  const auto& text = state->get_ref<const std::string&>();
  if (text == kAttestedState) {
    // The exact key check runs before the member is fetched, since the lookup below relies on
    // `attestation` being there.
    if (auto keys = passed(check_exact_keys(payload, kAttestedKeys)); !keys) return keys;
    const Value& attestation = payload.at("attestation");
    if (auto keys = passed(check_exact_keys(attestation, kAttestationKeys)); !keys) return keys;
    if (auto id = passed(require_nonblank_text(attestation, "verifierId")); !id) return id;
    return passed(require_nonblank_text(attestation, "credentialReference"));
  }
  // An attestation beside a state such as "DRAFT" is refused here, by the key set, before the
  // state itself is looked up.
  if (auto keys = passed(check_exact_keys(payload, kUnattestedKeys)); !keys) return keys;
  return require(one_of(kUnattestedStates, text));
}

// Checks one command against its revision and the commands before it. `index` must be below the
// number of ordered ids, which the caller ensures by comparing the counts first. The sets store
// views into the commands, so they must not outlive the input.
SpatialResult<void> check_command(
    const SpatialCommand& command, const SpatialRevisionEnvelope& revision, std::size_t index,
    std::string_view owner_id, std::string_view project_id, bool migration,
    std::set<std::string_view>& seen_ids,
    std::set<std::pair<std::string_view, std::string_view>>& seen_keys) {
  // Ties the position of each command to the id list. That list goes into the content hash, so the
  // same commands in another order fail here.
  if (command.command_id != revision.ordered_command_ids[index]) return fail();
  if (!seen_ids.insert(command.command_id).second) return fail();
  // The idempotency key is unique per device, not across devices: (d1, k1) and (d2, k1) pass
  // together, a second (d1, k1) fails.
  if (!seen_keys.emplace(command.device_id, command.idempotency_key).second) return fail();
  if (command.project_id != project_id) return fail();
  if (!is_uuid_v7(command.command_id)) return fail();
  if (!non_blank_within(command.idempotency_key, kMaxCommandTextBytes)) return fail();
  if (!non_blank_within(command.device_id, kMaxCommandTextBytes)) return fail();
  // All commands of a revision build on the same base, the parent's content hash, and never on one
  // another.
  if (!store::optional_text_eq(command.base_revision_hash, revision.parent_content_hash))
    return fail();
  if (command.schema_version != 1) return fail();
  if (!is_lower_hex_digest(command.payload_hash)) return fail();
  if (actors_differ(command.actor, revision.author)) return fail();
  if (!check_author(command.actor, owner_id, migration)) return fail();
  if (auto payload = validate_command_payload(command, owner_id, project_id); !payload)
    return payload;
  if (auto size = size_within(command.payload, kCommandPayloadSizeLimit); !size) return size;
  // The hash is taken over the canonical form of the parsed payload, not over the text the caller
  // sent. A payload that yields no digest fails before the comparison reads it.
  const auto digest = json::canonical_sha256_hex(command.payload);
  if (!digest) return fail();
  return require(*digest == command.payload_hash);
}

}  // namespace

bool actors_differ(const SpatialActor& a, const SpatialActor& b) noexcept {
  return a.kind != b.kind || a.id != b.id;
}

bool check_author(const SpatialActor& actor, std::string_view owner_id, bool migration) noexcept {
  // The owner id plays no part in this branch; a "user" author fails whenever a migration report
  // is present, even if it is the owner.
  if (migration) return actor.kind == kMigrationActorKind && actor.id == kMigrationActorId;
  return actor.kind == "user" && actor.id == owner_id;
}

// Picks the rules by exact, case-sensitive type name. Only the payload is judged here; its size
// cap and its hash are left to check_command, so a direct caller does not get them.
SpatialResult<void> validate_command_payload(const SpatialCommand& command,
                                             std::string_view owner_id,
                                             std::string_view project_id) {
  const Value& payload = command.payload;
  if (!payload.is_object()) return fail();
  const std::string& type = command.type;
  if (type == "entity.create") {
    if (auto keys = passed(check_exact_keys(payload, kEntityCreateKeys)); !keys) return keys;
    return passed(validate_collection_entity(payload, "entity"));
  }
  if (type == "entity.delete") {
    if (auto keys = passed(check_exact_keys(payload, kEntityDeleteKeys)); !keys) return keys;
    return passed(validate_collection_entity(payload, "deleted"));
  }
  if (type == "entity.replace") {
    if (auto keys = passed(check_exact_keys(payload, kEntityReplaceKeys)); !keys) return keys;
    if (auto before = passed(validate_collection_entity(payload, "before")); !before) return before;
    if (auto after = passed(validate_collection_entity(payload, "after")); !after) return after;
    // A replacement must keep the entity's identity: `before` with id "a" and `after` with id "b"
    // fails. Both sides are validated first, so the lookups here find their members.
    return require(
        !json::json_values_differ(entity_id(payload.at("before")), entity_id(payload.at("after"))));
  }
  if (type == "snapshot.restore") {
    if (auto keys = passed(check_exact_keys(payload, kSnapshotRestoreKeys)); !keys) return keys;
    const Value& source = payload.at("sourceRevisionHash");
    // Only the form of the hash is tested; whether a revision with that hash exists is not looked
    // up.
    if (!source.is_string() || !is_lower_hex_digest(source.get_ref<const std::string&>()))
      return fail();
    // The forbidden-key argument stays at its default here, unlike for the revision's own
    // snapshot, whose keys are checked by the later walk that writes its texts.
    return passed(validate_snapshot(payload.at("snapshot"), owner_id, project_id));
  }
  if (type == "snapshot.initialize") {
    if (auto keys = passed(check_exact_keys(payload, kSnapshotInitializeKeys)); !keys) return keys;
    return passed(validate_snapshot(payload.at("snapshot"), owner_id, project_id));
  }
  if (type == "revision.set-verification") return check_set_verification(payload);
  return fail();
}

SpatialResult<void> validate_revision_append(std::string_view owner_id, std::string_view project_id,
                                             const SpatialRevisionAppendInput& input,
                                             std::string* snapshot_text) {
  const SpatialRevisionEnvelope& revision = input.revision;
  if (!is_safe_text(owner_id)) return fail();
  if (!is_identifier(project_id)) return fail();
  if (auto envelope = check_envelope(project_id, revision); !envelope) return envelope;

  const std::size_t count = input.commands.size();
  // Accepts 1 to 32 commands. The equality with the id list is what makes indexing that list by
  // command position valid in the loop below.
  if (count < 1 || count > kMaxRevisionCommands || count != revision.ordered_command_ids.size())
    return fail();
  // The mere presence of a report selects the migration author, for the revision and for each of
  // its commands.
  const bool migration = input.migration_report.has_value();
  if (!check_author(revision.author, owner_id, migration)) return fail();
  // Forbidden keys are refused by the walk that writes the texts, below.
  if (auto snapshot = passed(validate_snapshot(revision.snapshot, owner_id, project_id,
                                               ForbiddenKeys::CheckedByCaller));
      !snapshot)
    return snapshot;
  // The snapshot's stored text and its canonical text in one walk, the
  // forbidden-key check on the way; the canonical text goes straight into the
  // content hash, never held whole. The size cap is measured on the stored one.
  ContentHasher content;
  auto compact =
      json::to_compact_json_digesting_canonical(revision.snapshot, content.snapshot_digest());
  // A missing text means the walk refused the snapshot, so it is tested before the size is read.
  if (!compact || compact->size() > kSnapshotSizeLimit) return fail();
  if (auto size = size_within(input.engine_provenance, kEngineProvenanceSizeLimit); !size)
    return size;
  if (input.migration_report) {
    if (auto size = size_within(*input.migration_report, kMigrationReportSizeLimit); !size)
      return size;
  }

  std::set<std::string_view> seen_ids;
  std::set<std::pair<std::string_view, std::string_view>> seen_keys;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto command = check_command(input.commands[i], revision, i, owner_id, project_id,
                                     migration, seen_ids, seen_keys);
        !command)
      return command;
  }

  // May skip the forbidden-key check only because the walk above has already refused such keys;
  // moving this ahead of that walk would break the promise made by the argument.
  const auto provenance =
      compute_provenance_digest(revision.snapshot, ForbiddenKeys::CheckedByCaller);
  if (!provenance || *provenance != revision.provenance_digest) return fail();
  std::optional<std::string_view> parent;
  if (revision.parent_content_hash) parent = *revision.parent_content_hash;
  // Finishing consumes the hasher, so it can happen only once. The provenance digest passed in has
  // just been matched against the recomputed one, and the snapshot's part was fed in by the
  // earlier walk.
  const std::string content_hash =
      std::move(content).finish(parent, revision.ordered_command_ids, revision.verification_state,
                                revision.provenance_digest);
  if (content_hash != revision.content_hash) return fail();
  // Handed over after the last check, so on failure the caller's string is left untouched.
  if (snapshot_text != nullptr) *snapshot_text = std::move(*compact);
  return {};
}

}  // namespace vk::spatial
