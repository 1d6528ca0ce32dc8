/*
 * Puts an artifact in two stages. The request is read, admitted and checked before the state lock
 * is taken; under that lock its id is then looked up, and either the stored artifact is compared
 * with the request or a new row is sealed and inserted. The sealing and replay functions take the
 * input as already checked, so check_artifact_put_input has to come first. A fresh put answers
 * with the request's own payload, while a replay answers with the decrypted stored one. Plaintext
 * and unwrapped keys stay in wiping types along the way.
 */
#include "spatial/artifact_put.hpp"
#include "spatial/projects.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "common/sha256.hpp"
#include "framework/value_reader.hpp"
#include "json/compact.hpp"
#include "json/compare.hpp"
#include "json/text_rules.hpp"
#include "spatial/artifact_insert.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/records.hpp"
#include "spatial/spatial_state.hpp"
#include "store/key_queries.hpp"
#include "store/local_store.hpp"

namespace vk::spatial {
namespace {

using framework::field;
using framework::read_any_value;
using framework::read_text_value;

using PutInput = ArtifactPutInput;
// The order of the fields is also the order of the values when the record arrives as an array, so
// moving a line changes what callers must send.
constexpr auto kPutInputSpec = framework::record_spec(
    "ArtifactPutInput", field<&PutInput::artifact_id, read_text_value>("artifactId"),
    field<&PutInput::owner_id, read_text_value>("ownerId"),
    field<&PutInput::project_id, read_text_value>("projectId"),
    field<&PutInput::revision_id, read_text_value>("revisionId"),
    field<&PutInput::kind, read_text_value>("kind"),
    field<&PutInput::label, read_text_value>("label"),
    field<&PutInput::payload, read_any_value>("payload"),
    field<&PutInput::engine_version, read_text_value>("engineVersion"),
    field<&PutInput::engine_provenance, read_any_value>("engineProvenance"),
    field<&PutInput::created_at, read_text_value>("createdAt"));

// The limit counts bytes, not characters: 100 two-byte characters make 200 bytes and pass, 101
// make 202 and fail.
bool is_label(std::string_view label) noexcept {
  return !is_blank(label) && label.size() <= kMaxArtifactLabelBytes &&
         !contains_control_char(label);
}

// The payload's compact text, the plaintext that is sealed: written once into
// storage reserved for its measured size.
bool write_payload_text(const json::Value& payload, SecretText& text) {
  // Measuring first lets a payload that has no compact form fail before storage is reserved. The
  // text is complete only when this returns true.
  auto size = json::compact_json_size(payload);
  if (!size) return false;
  text.reserve(*size);
  return json::append_compact_json(text, payload).has_value();
}

// Everything of the row but the chunk, its checksum and its key version.
StoredArtifact row_of(const ArtifactPutInput& input) {
  StoredArtifact row;
  row.id = input.artifact_id;
  row.project_id = input.project_id;
  row.revision_id = input.revision_id;
  row.owner_id = input.owner_id;
  row.kind = input.kind;
  // The manifest is put together as text, with append_json_string doing the escaping. A label of
  // A"B gives {"label":"A\"B"}. It must stay the only member, because replay_stored_artifact
  // refuses a manifest of any other size.
  row.storage_manifest_json = "{";
  json::append_json_string(row.storage_manifest_json, "label");
  row.storage_manifest_json += ':';
  json::append_json_string(row.storage_manifest_json, input.label);
  row.storage_manifest_json += '}';
  row.encryption_version = kChunkEncryptionVersion;
  row.engine_version = input.engine_version;
  row.created_at = input.created_at;
  // A replay compares both times with createdAt, so a row whose updated_at differs from its
  // created_at no longer matches the request that made it.
  row.updated_at = input.created_at;
  return row;
}

// The row to insert: the payload sealed under the project's current key.
SpatialResult<StoredArtifact> seal_row(const SpatialRepository& repository,
                                       const ArtifactPutInput& input) {
  auto envelope = load_visible_current_envelope(repository, input.owner_id, input.project_id);
  if (!envelope) return unexpected(spatial_error_from_store(envelope.error()));
  // No visible project and no current envelope look the same here, and both are the request's
  // error rather than the store's.
  if (!*envelope) return unexpected(kValidation);
  return seal_artifact_row(repository, input, **envelope);
}

}  // namespace

SpatialResult<StoredArtifact> seal_artifact_row(const SpatialRepository& repository,
                                                const ArtifactPutInput& input,
                                                const store::ProjectKeyEnvelope& envelope) {
  // The key version used here is also written to the row below. Opening the artifact later loads
  // the envelope by that number, so the two must stay the same.
  auto project_key = unwrap_project_key(repository.root_key.span(), input.project_id,
                                        static_cast<std::uint64_t>(envelope.key_version),
                                        envelope.nonce, envelope.ciphertext);
  if (!project_key) return unexpected(map_key_error(project_key.error()));

  SecretText plaintext;
  if (!write_payload_text(*input.payload, plaintext)) return unexpected(kValidation);
  // Project id and artifact id go into the associated data of the seal. A row whose id or
  // project_id is changed afterwards no longer opens.
  auto chunk = seal_artifact_chunk(project_key->span(), input.project_id, input.artifact_id,
                                   plaintext.bytes());
  // Not kept for the answer (written again from the payload): the insert
  // makes its own copy of the sealed row, and the text beside the row and
  // that copy would be a third payload-sized buffer at the put's peak.
  plaintext.clear();
  // The result is looked at only after the clear above, so a failed seal does not keep the text
  // any longer than a successful one.
  if (!chunk) return unexpected(chunk.error());

  StoredArtifact row = row_of(input);
  auto provenance = json::to_compact_json(input.engine_provenance);
  if (!provenance) return unexpected(kValidation);
  row.engine_provenance_json = std::move(*provenance);
  row.key_version = envelope.key_version;
  row.nonce.assign(chunk->nonce.begin(), chunk->nonce.end());
  // The digest covers the sealed bytes, not the payload, and has to be taken before the next line
  // moves them out of the chunk.
  row.ciphertext_checksum = sha256_hex(std::span<const std::uint8_t>(chunk->ciphertext));
  row.ciphertext = std::move(chunk->ciphertext);
  return row;
}

Expected<ArtifactPutInput, std::string> deserialize_artifact_put_input(const json::Value& value) {
  return framework::read_record(value, kPutInputSpec);
}

Expected<ArtifactPutInput, std::string> take_artifact_put_input(json::Value& value) {
  return framework::take_record(value, kPutInputSpec);
}

// The values are matched to the struct by position, so this list must follow the declaration order
// of ArtifactPutInput. The payload's wrapper is move-only, hence the explicit copy of the value
// inside it.
ArtifactPutInput clone_artifact_put_input(const ArtifactPutInput& input) {
  return ArtifactPutInput{input.artifact_id,
                          input.owner_id,
                          input.project_id,
                          input.revision_id,
                          input.kind,
                          input.label,
                          json::Value(*input.payload),
                          input.engine_version,
                          input.engine_provenance,
                          input.created_at};
}

SpatialResult<void> check_artifact_put_input(const ArtifactPutInput& input) {
  // The chain stops at the first failure, so the short text rules spare the two size measurements,
  // which may have to walk large values.
  const bool valid =
      is_safe_text(input.owner_id) && is_identifier(input.project_id) &&
      validate_request_text(input.artifact_id).has_value() && is_uuid_v7(input.revision_id) &&
      validate_request_text(input.kind).has_value() &&
      validate_request_text(input.engine_version).has_value() && is_label(input.label) &&
      json::check_json_size(*input.payload, kMaxArtifactPayloadBytes).has_value() &&
      json::check_json_size(input.engine_provenance, kMaxArtifactProvenanceBytes).has_value() &&
      is_rfc3339_timestamp(input.created_at);
  if (!valid) return unexpected(kValidation);
  return {};
}

SpatialResult<std::optional<SpatialArtifact>> replay_existing_artifact(
    const SpatialRepository& repository, const ArtifactPutInput& input) {
  auto row = load_artifact_row(repository, input.owner_id, input.artifact_id);
  if (!row) return unexpected(spatial_error_from_store(row.error()));
  // An empty result means only that the owner sees no artifact of this id. It does not prove the
  // id free; the insert settles that.
  if (!*row) return std::optional<SpatialArtifact>();
  StoredArtifact& stored = **row;

  // The payload is opened while the row is still whole, since the next step takes the row over.
  // The store lock is not held across these calls: loading the row and loading its envelope each
  // take it anew.
  auto payload = decrypt_artifact(repository, stored);
  if (!payload) return unexpected(payload.error());
  auto record = replay_stored_artifact(std::move(stored), std::move(*payload), input);
  if (!record) return unexpected(record.error());
  return std::optional<SpatialArtifact>(std::move(*record));
}

SpatialResult<SpatialArtifact> replay_stored_artifact(StoredArtifact&& stored,
                                                      json::SecretValue payload,
                                                      const ArtifactPutInput& input) {
  auto manifest = parse_stored_json(stored.storage_manifest_json);
  if (!manifest) return unexpected(manifest.error());
  auto provenance = parse_stored_json(stored.engine_provenance_json);
  if (!provenance) return unexpected(provenance.error());

  const auto label = manifest->is_object() ? manifest->find("label") : manifest->end();
  // A manifest such as {"label":"A","x":1} does not match, even for the label A.
  const bool manifest_matches = manifest->is_object() && manifest->size() == 1 &&
                                label != manifest->end() && label->is_string() &&
                                label->get_ref<const std::string&>() == input.label;
  // Nonce, ciphertext, checksum and key version are left out on purpose of the comparison: each
  // seal draws a new nonce, so equal payloads have different sealed bytes. Content decides
  // instead, with the payload last because it can be the largest part.
  const bool identical =
      manifest_matches && json::json_values_equal(*provenance, input.engine_provenance) &&
      stored.project_id == input.project_id && stored.revision_id == input.revision_id &&
      stored.kind == input.kind && stored.engine_version == input.engine_version &&
      stored.created_at == input.created_at && stored.updated_at == input.created_at &&
      json::json_values_equal(*payload, *input.payload);
  if (!identical) return unexpected(kConflict);
  return artifact_record_from_row(std::move(stored), std::move(payload));
}

namespace {

// The fresh put: the sealed row stored, or the identical row another call
// stored meanwhile.
SpatialResult<SpatialArtifact> put_fresh(const SpatialRepository& repository,
                                         ArtifactPutInput&& input) {
  // Sealing only reads the input, so its payload is still there for the record on success or for
  // the comparison after a conflict.
  auto row = seal_row(repository, input);
  if (!row) return unexpected(row.error());
  auto inserted = insert_spatial_artifact(repository, std::move(*row));
  if (inserted) return artifact_record_from_row(std::move(*inserted), std::move(input.payload));
  // Two calls with the same request seal under different random nonces, so the insert, which
  // compares all columns, sees different rows and reports a conflict. Only that kind is worth a
  // second look; other failures are mapped and returned.
  if (inserted.error().kind() != store::StoreErrorKind::Conflict)
    return unexpected(spatial_error_from_store(inserted.error()));
  // Stored meanwhile: identical content is this put's result after all.
  auto replayed = replay_existing_artifact(repository, input);
  if (!replayed) return unexpected(replayed.error());
  // The insert met a conflict but the owner sees no such artifact, so there is nothing to compare
  // with or to answer.
  if (!*replayed) return unexpected(kConflict);
  return std::move(**replayed);
}

}  // namespace

// The input must have passed check_artifact_put_input, since neither sealing nor inserting applies
// the label and size rules again.
SpatialResult<SpatialArtifact> put_fresh_artifact(const SpatialRepository& repository,
                                                  ArtifactPutInput&& input) {
  return put_fresh(repository, std::move(input));
}

void spatial_artifact_put(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  // Taken over, so that the arguments keep no copy of the payload.
  auto input = framework::take_required_arg<ArtifactPutInput>(invocation, "input");
  // Argument errors are answered before the window is examined, so a malformed request gets the
  // parameter error whichever window sent it.
  if (!input) return framework::reject_parameter_error(invocation, input.error());
  if (!admit_main_caller(invocation, caller->window)) return;
  if (auto checked = check_artifact_put_input(*input); !checked)
    return reject_spatial(invocation, checked.error());

  // This value stands when the lock below yields no open repository.
  SpatialResult<SpatialArtifact> artifact = unexpected(kLocked);
  {
    // One hold spans lookup, sealing and insert, so the repository stays open throughout. The
    // store lock is taken inside it by the calls below, and that order must be kept.
    auto hold = lock_spatial_state(*caller->state);
    if (hold->has_value()) {
      auto replayed = replay_existing_artifact(**hold, *input);
      if (!replayed)
        artifact = unexpected(replayed.error());
      else if (*replayed)
        artifact = std::move(**replayed);
      else
        artifact = put_fresh(**hold, std::move(*input));
    }
  }
  // The answer is written after the hold has ended, so turning a large payload into JSON does not
  // keep other commands waiting.
  if (!artifact) return reject_spatial(invocation, artifact.error());
  std::move(invocation.responder()).resolve(artifact_record_to_json(std::move(*artifact)));
}

}  // namespace vk::spatial
