/*
 * Seals and opens artifact payloads, turns stored rows into records and answers the get command.
 * Opening runs from the row to the envelope of the row's key version, then through the checksum,
 * the project key and the derived chunk key to the plaintext. Sealing and opening share the same
 * key derivation and associated data, so a change to either makes existing rows unreadable. The
 * store lock is held for single queries only, not during decryption. A get passes the plaintext on
 * as text where it can and builds a JSON tree only as a last resort.
 */
#include "spatial/artifacts.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "common/fatal.hpp"
#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "framework/params.hpp"
#include "json/compact.hpp"
#include "json/compact_check.hpp"
#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "platform/random.hpp"
#include "spatial/key_labels.hpp"
#include "spatial/records.hpp"
#include "spatial/spatial_state.hpp"
#include "store/key_queries.hpp"
#include "store/local_store.hpp"
#include "store/project_queries.hpp"

namespace vk::spatial {
namespace {

// Chunks are sealed under a key derived from the project key, not under the project key itself.
// Both directions come through here, so the label is part of the stored format.
SpatialResult<SecretBytes> derive_chunk_key(ByteSpan project_key) {
  auto key = derive_subkey(project_key, labels::bytes_of(labels::kChunkKeyInfo));
  if (!key) return unexpected(map_key_error(key.error()));
  return std::move(*key);
}

// Declared early because read_artifact needs it; the definition is in a later unnamed namespace
// block, which is the same namespace within one source file.
SpatialResult<SecretBytes> open_stored_payload(const SpatialRepository& repository,
                                               const StoredArtifact& row);

// An artifact read for the get; the plaintext when it is its own compact
// text, or else `payload_text` when present, stands for its payload.
struct ReadArtifact {
  // When one of the two texts below is set, the payload in this record was left empty and must not
  // be written as the answer.
  SpatialArtifact artifact;
  std::optional<SecretBytes> compact_plaintext;
  std::optional<SecretText> payload_text;

  // The view points into this object's own storage, so it is good only while the object lives and
  // its texts are not moved. No value means that the record's payload is to be written.
  [[nodiscard]] std::optional<std::string_view> payload_view() const {
    if (compact_plaintext) return compact_plaintext->view();
    if (payload_text) return payload_text->view();
    return std::nullopt;
  }
};

// The stored payload's plaintext as one JSON document; INTEGRITY otherwise.
SpatialResult<json::SecretValue> parse_plaintext(const SecretBytes& plaintext) {
  auto parsed = parse_stored_json(plaintext.view());
  if (!parsed) return unexpected(parsed.error());
  return json::SecretValue(std::move(*parsed));
}

SpatialResult<std::optional<ReadArtifact>> read_artifact(const SpatialRepository& repository,
                                                         std::string_view owner_id,
                                                         std::string_view artifact_id) {
  auto row = load_artifact_row(repository, owner_id, artifact_id);
  if (!row) return unexpected(spatial_error_from_store(row.error()));
  // A missing artifact is a success with no value, which the command answers as null.
  if (!*row) return std::optional<ReadArtifact>();
  auto plaintext = open_stored_payload(repository, **row);
  if (!plaintext) return unexpected(plaintext.error());
  // The payload as stored by a put is already compact text: one quick pass
  // proves it and the plaintext is the answer's text. Otherwise reading it
  // through once gives that text without a tree; anything else takes the
  // tree. Each lives in wiped storage, like the plaintext itself.
  std::optional<SecretBytes> compact_plaintext;
  std::optional<SecretText> payload_text;
  // A stored {"a":1} is used as it is, while { "a": 1 } goes to the other branch to be rewritten
  // without the spaces.
  if (json::is_own_compact_text(plaintext->view())) {
    compact_plaintext = std::move(*plaintext);
  } else {
    payload_text = json::stored_json_compact_secret_text(plaintext->view());
  }
  json::SecretValue payload;
  // Reached with a payload only when neither text could be had. A plaintext that is not valid JSON
  // ends here with the parser's error.
  if (!compact_plaintext && !payload_text) {
    auto parsed = parse_plaintext(*plaintext);
    if (!parsed) return unexpected(parsed.error());
    payload = std::move(*parsed);
  }
  // This runs for all three forms, because it also checks the manifest and takes the label from
  // it. With a text at hand the payload passed in is empty.
  auto record = artifact_record_from_row(std::move(**row), std::move(payload));
  if (!record) return unexpected(record.error());
  return std::optional<ReadArtifact>(
      ReadArtifact{std::move(*record), std::move(compact_plaintext), std::move(payload_text)});
}

}  // namespace

// Ties a chunk to its format version, project, artifact and index, so sealed bytes copied to
// another row do not open there. The length prefixes keep neighbouring parts apart: "ab" with "c"
// and "a" with "bc" give different bytes. The order of the parts is fixed by the rows already
// stored.
SpatialResult<std::vector<std::uint8_t>> chunk_associated_data(std::string_view project_id,
                                                               std::string_view artifact_id) {
  auto aad = build_length_prefixed_aad({labels::bytes_of(labels::kChunkAad),
                                        be32_part(kChunkEncryptionVersion), text_part(project_id),
                                        text_part(artifact_id), be64_part(kChunkIndex)});
  if (!aad) return unexpected(map_key_error(aad.error()));
  return std::move(*aad);
}

SpatialResult<ArtifactChunk> seal_artifact_chunk(ByteSpan project_key, std::string_view project_id,
                                                 std::string_view artifact_id, ByteSpan plaintext) {
  auto chunk_key = derive_chunk_key(project_key);
  if (!chunk_key) return unexpected(chunk_key.error());
  ArtifactChunk chunk;
  // All artifacts of a project key share one chunk key, and GCM loses its protection when a nonce
  // repeats under a key. Hence a fresh random nonce for each seal, and no seal at all when
  // randomness fails.
  if (!platform::fill_random(chunk.nonce)) return unexpected(kIntegrity);
  auto aad = chunk_associated_data(project_id, artifact_id);
  if (!aad) return unexpected(aad.error());
  auto sealed = crypto::aes256gcm_seal(chunk_key->span(), chunk.nonce, *aad, plaintext);
  // The sealed bytes are the ciphertext followed by the tag, so 100 bytes of plaintext must give
  // 100 + kChunkTagSize. Any other length is refused before it can be stored.
  if (!sealed || sealed->size() != plaintext.size() + kChunkTagSize) return unexpected(kIntegrity);
  chunk.ciphertext = std::move(*sealed);
  return chunk;
}

SpatialResult<SecretBytes> open_artifact_chunk(ByteSpan project_key, std::string_view project_id,
                                               std::string_view artifact_id,
                                               const ArtifactChunkView& chunk) {
  // The associated data is built from the constant, not from the chunk's own version, so
  // decryption would not notice a different stored version. This comparison is what does.
  if (chunk.encryption_version != kChunkEncryptionVersion) return unexpected(kIntegrity);
  auto chunk_key = derive_chunk_key(project_key);
  if (!chunk_key) return unexpected(chunk_key.error());
  auto aad = chunk_associated_data(project_id, artifact_id);
  if (!aad) return unexpected(aad.error());
  auto plaintext = crypto::aes256gcm_open(chunk_key->span(), chunk.nonce, *aad, chunk.ciphertext);
  // A wrong key, changed bytes and a foreign project or artifact id all fail the same way, and the
  // caller cannot tell them apart.
  if (!plaintext) return unexpected(kIntegrity);
  return std::move(*plaintext);
}

store::StoreResult<std::optional<StoredArtifact>> load_artifact_row(
    const SpatialRepository& repository, std::string_view owner_id, std::string_view artifact_id) {
  // The lock covers this one query and is released on return. The row is a snapshot; a caller that
  // queries again takes the lock anew.
  auto hold = store::lock_repository_store(*repository.store);
  return store::load_visible_artifact(*hold, owner_id, artifact_id);
}

namespace {

// The stored payload's plaintext: the checks and decryption of
// `decrypt_artifact_payload`, before its parse.
SpatialResult<SecretBytes> open_payload(ByteSpan root_key, const StoredArtifact& row,
                                        const store::ProjectKeyEnvelope& envelope) {
  // The envelope may come from a caller, so it is matched with the row before any of its bytes are
  // used.
  if (envelope.project_id != row.project_id || envelope.key_version != row.key_version)
    return unexpected(kIntegrity);
  // A damaged ciphertext costs one digest and no key work.
  if (sha256_hex(std::span<const std::uint8_t>(row.ciphertext)) != row.ciphertext_checksum)
    return unexpected(kIntegrity);
  auto project_key =
      unwrap_project_key(root_key, row.project_id, static_cast<std::uint64_t>(row.key_version),
                         envelope.nonce, envelope.ciphertext);
  if (!project_key) return unexpected(map_key_error(project_key.error()));
  // The version is checked before it is narrowed to 32 bits: 4294967297 would otherwise turn into
  // 1. The nonce length has to be checked too, because the fixed-size span below reads
  // kChunkNonceSize bytes whatever the vector holds.
  if (row.encryption_version < 0 ||
      row.encryption_version > std::int64_t{std::numeric_limits<std::uint32_t>::max()} ||
      row.nonce.size() != kChunkNonceSize)
    return unexpected(kIntegrity);
  const ArtifactChunkView chunk{
      row.ciphertext, static_cast<std::uint32_t>(row.encryption_version),
      std::span<const std::uint8_t, kChunkNonceSize>(row.nonce.data(), kChunkNonceSize)};
  return open_artifact_chunk(project_key->span(), row.project_id, row.id, chunk);
}

// The plaintext of `decrypt_artifact`, before its parse.
SpatialResult<SecretBytes> open_stored_payload(const SpatialRepository& repository,
                                               const StoredArtifact& row) {
  // The empty start value only gives the result a place outside the block, so that the lock ends
  // with the query and the key work runs without it.
  store::StoreResult<std::optional<store::ProjectKeyEnvelope>> envelope = std::nullopt;
  {
    auto hold = store::lock_repository_store(*repository.store);
    // The row's own key version is asked for, not the project's current one, so artifacts sealed
    // under an earlier key still open as long as that envelope is stored.
    envelope = store::load_key_envelope(*hold, row.owner_id, row.project_id, row.key_version);
  }
  if (!envelope) return unexpected(spatial_error_from_store(envelope.error()));
  // A stored row names a key version that must exist, so a missing envelope is damage here, unlike
  // in a put, where it is a validation error.
  if (!*envelope) return unexpected(kIntegrity);
  return open_payload(repository.root_key.span(), row, **envelope);
}

}  // namespace

SpatialResult<json::SecretValue> decrypt_artifact(const SpatialRepository& repository,
                                                  const StoredArtifact& row) {
  auto plaintext = open_stored_payload(repository, row);
  if (!plaintext) return unexpected(plaintext.error());
  return parse_plaintext(*plaintext);
}

// Works from the given envelope alone and makes no store query, so it takes no lock.
SpatialResult<json::SecretValue> decrypt_artifact_payload(
    ByteSpan root_key, const StoredArtifact& row, const store::ProjectKeyEnvelope& envelope) {
  auto plaintext = open_payload(root_key, row, envelope);
  if (!plaintext) return unexpected(plaintext.error());
  return parse_plaintext(*plaintext);
}

SpatialResult<SpatialArtifact> artifact_record_from_row(StoredArtifact&& row,
                                                        json::SecretValue payload) {
  auto manifest = parse_stored_json(row.storage_manifest_json);
  if (!manifest) return unexpected(manifest.error());
  // Only a text label is required, and further members are ignored. That is looser than the replay
  // comparison, which wants the label and nothing else.
  if (!manifest->is_object()) return unexpected(kIntegrity);
  const auto label = manifest->find("label");
  if (label == manifest->end() || !label->is_string()) return unexpected(kIntegrity);
  // The values follow the member order of SpatialArtifact. The sealed bytes are not carried over;
  // their checksum is.
  return SpatialArtifact{std::move(row.id),         std::move(row.owner_id),
                         std::move(row.project_id), std::move(row.revision_id),
                         std::move(row.kind),       label->get<std::string>(),
                         std::move(payload),        std::move(row.ciphertext_checksum),
                         std::move(row.created_at)};
}

namespace {

void write_record(std::string& out, const SpatialArtifact& artifact,
                  const std::optional<std::string_view>& payload_text) {
  // Each call ends with a comma, which is why createdAt, the last member, is written out by hand
  // below.
  const auto member = [&out](std::string_view key, std::string_view text) {
    json::append_json_string(out, key);
    out += ':';
    json::append_json_string(out, text);
    out += ',';
  };
  out += '{';
  member("artifactId", artifact.artifact_id);
  member("ownerId", artifact.owner_id);
  member("projectId", artifact.project_id);
  member("revisionId", artifact.revision_id);
  member("kind", artifact.kind);
  member("label", artifact.label);
  json::append_json_string(out, "payload");
  out += ':';
  if (payload_text) {
    // The text goes in unescaped and unchecked, so it must be exactly one complete compact JSON
    // value or the whole answer is broken.
    out += *payload_text;
  } else {
    check_invariant(json::append_compact_json(out, *artifact.payload).has_value(),
                    "artifact payload cannot be written");
  }
  out += ',';
  member("checksum", artifact.checksum);
  json::append_json_string(out, "createdAt");
  out += ':';
  json::append_json_string(out, artifact.created_at);
  out += '}';
}

std::string record_to_json(SpatialArtifact&& artifact,
                           const std::optional<std::string_view>& payload_text) {
  // Taking the record into a local ends the payload's life with this call instead of leaving it in
  // the caller's object.
  const SpatialArtifact record = std::move(artifact);
  std::size_t payload_size = 0;
  if (payload_text) {
    payload_size = payload_text->size();
  } else {
    // Reserved whole, so a large payload is never copied by growth.
    auto measured = json::compact_json_size(*record.payload);
    check_invariant(measured.has_value(), "artifact payload cannot be written");
    payload_size = *measured;
  }
  std::string out;
  // Keys, quotes, colons, commas and braces come to 122 bytes, which fit in the 256. Doubling the
  // text lengths leaves room for escapes, such as a quote that becomes two bytes.
  out.reserve(256 + payload_size +
              2 * (record.artifact_id.size() + record.owner_id.size() + record.project_id.size() +
                   record.revision_id.size() + record.kind.size() + record.label.size() +
                   record.checksum.size() + record.created_at.size()));
  write_record(out, record, payload_text);
  return out;
}

}  // namespace

// Appends to what `out` already holds and writes the payload from the record's value, so it does
// not suit a record whose payload exists only as text.
void write_artifact_json(std::string& out, const SpatialArtifact& artifact) {
  write_record(out, artifact, std::nullopt);
}

std::string artifact_record_to_json(SpatialArtifact&& artifact) {
  return record_to_json(std::move(artifact), std::nullopt);
}

// The payload inside the record is ignored in favour of the text, which must stay alive until this
// returns.
std::string artifact_record_to_json(SpatialArtifact&& artifact, std::string_view payload_text) {
  return record_to_json(std::move(artifact), payload_text);
}

void spatial_artifact_get(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  auto owner_id = framework::required_arg<std::string>(invocation, "ownerId");
  if (!owner_id) return framework::reject_parameter_error(invocation, owner_id.error());
  auto artifact_id = framework::required_arg<std::string>(invocation, "artifactId");
  if (!artifact_id) return framework::reject_parameter_error(invocation, artifact_id.error());
  if (!admit_main_caller(invocation, caller->window)) return;
  // Both ids are checked before the state lock is taken, so a bad request does not wait for it.
  if (!validate_request_text(*owner_id) || !validate_request_text(*artifact_id))
    return reject_spatial(invocation, kValidation);

  // Stays locked unless an open repository is found below.
  SpatialResult<std::optional<ReadArtifact>> artifact = unexpected(kLocked);
  {
    auto hold = lock_spatial_state(*caller->state);
    if (hold->has_value()) artifact = read_artifact(**hold, *owner_id, *artifact_id);
  }
  if (!artifact) return reject_spatial(invocation, artifact.error());
  // The same null answers an unknown id and an artifact this owner cannot see.
  if (!*artifact) return std::move(invocation.responder()).resolve("null");
  ReadArtifact& read = **artifact;
  // The view refers to the texts beside the record, not to the record, so it stays valid while the
  // record is moved into the writer. By now the state lock is released.
  std::move(invocation.responder())
      .resolve(read.payload_view()
                   ? artifact_record_to_json(std::move(read.artifact), *read.payload_view())
                   : artifact_record_to_json(std::move(read.artifact)));
}

}  // namespace vk::spatial
