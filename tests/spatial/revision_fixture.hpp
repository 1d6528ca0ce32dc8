#pragma once
// Revision append inputs as an author builds them: the payload hashes, the
// provenance digest and the content hash are computed with the repository's
// own digest functions. Free of the test framework, so the crash test's child
// process can use it too.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/value.hpp"
#include "spatial/snapshot_digest.hpp"

namespace vk::spatial::testing {

// A lower-case version-7 UUID; `family` keeps revision and command ids apart.
inline std::string uuid7(unsigned family, std::uint64_t n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "01890a5d-ac96-7%03x-8000-%012llx", family & 0xfffU,
                static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return buffer;
}
inline std::string revision_uuid(std::uint64_t n) { return uuid7(1, n); }
inline std::string command_uuid(std::uint64_t n) { return uuid7(2, n); }

inline json::Value user_actor(const std::string& owner) {
  return json::Value{{"kind", "user"}, {"id", owner}};
}
inline json::Value migration_actor() {
  return json::Value{{"kind", "migration"}, {"id", "legacy-vastu-migration-v1"}};
}

struct CommandSpec {
  std::string id;
  std::string key;
  std::string device = "device-1";
  std::string type = "revision.set-verification";
  json::Value payload = json::Value{{"verificationState", "MEASURED"}};
  // The revision's author when absent.
  std::optional<json::Value> actor;
};

struct RevisionSpec {
  std::string owner;
  std::string project;
  std::string revision_id;
  std::int64_t number = 1;
  std::optional<std::string> parent_id;
  std::optional<std::string> parent_hash;
  json::Value snapshot;
  std::string verification_state = "DRAFT";
  std::string reason = "Surveyed the north wing";
  std::string created_at = "2024-03-01T10:00:00Z";
  // A "user" actor with the owner's id when null.
  json::Value author;
  std::vector<CommandSpec> commands;
  json::Value engine_provenance = json::Value{{"engine", "vk-layout"}, {"build", 7}};
  std::optional<json::Value> migration_report;
};

// The `input` argument and the content hash it carries. Empty digests mean
// that a digest could not be computed (the snapshot's own fault).
struct BuiltRevision {
  json::Value input;
  std::string content_hash;
};

inline BuiltRevision build_revision(const RevisionSpec& spec) {
  const json::Value author = spec.author.is_null() ? user_actor(spec.owner) : spec.author;
  json::Value commands = json::Value::array();
  std::vector<std::string> ids;
  for (const CommandSpec& command : spec.commands) {
    ids.push_back(command.id);
    auto hash = json::canonical_sha256_hex(command.payload);
    commands.push_back(json::Value{
        {"commandId", command.id},
        {"idempotencyKey", command.key},
        {"projectId", spec.project},
        {"deviceId", command.device},
        {"baseRevisionHash", spec.parent_hash ? json::Value(*spec.parent_hash) : json::Value()},
        {"actor", command.actor ? *command.actor : author},
        {"type", command.type},
        {"schemaVersion", 1},
        {"payload", command.payload},
        {"payloadHash", hash ? *hash : std::string()},
    });
  }
  auto provenance = compute_provenance_digest(spec.snapshot);
  const std::string provenance_digest = provenance ? *provenance : std::string();
  std::optional<std::string_view> parent;
  if (spec.parent_hash) parent = *spec.parent_hash;
  auto content =
      compute_content_hash(parent, spec.snapshot, ids, spec.verification_state, provenance_digest);
  BuiltRevision built;
  built.content_hash = content ? *content : std::string();
  json::Value revision{
      {"revisionId", spec.revision_id},
      {"projectId", spec.project},
      {"revisionNumber", spec.number},
      {"parentRevisionId", spec.parent_id ? json::Value(*spec.parent_id) : json::Value()},
      {"parentContentHash", spec.parent_hash ? json::Value(*spec.parent_hash) : json::Value()},
      {"schemaVersion", 2},
      {"snapshot", spec.snapshot},
      {"orderedCommandIds", ids},
      {"verificationState", spec.verification_state},
      {"provenanceDigest", provenance_digest},
      {"contentHash", built.content_hash},
      {"author", author},
      {"reason", spec.reason},
      {"createdAt", spec.created_at},
  };
  built.input = json::Value{{"revision", std::move(revision)},
                            {"commands", std::move(commands)},
                            {"engineProvenance", spec.engine_provenance}};
  if (spec.migration_report) built.input["migrationReport"] = *spec.migration_report;
  return built;
}

// `object[key]` set to a string of 'x' such that the compact text of `whole`
// is exactly `size` bytes. `object` lies inside `whole`.
inline bool pad_to_size(json::Value& whole, json::Value& object, const std::string& key,
                        std::size_t size) {
  object[key] = "";
  auto base = json::to_compact_json(whole);
  if (!base || base->size() > size) return false;
  object[key] = std::string(size - base->size(), 'x');
  auto padded = json::to_compact_json(whole);
  return padded && padded->size() == size;
}

}  // namespace vk::spatial::testing
