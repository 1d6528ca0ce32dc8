/*
 * Computes SHA-256 digests over JSON documents whose text is written piece by piece in canonical
 * form. The provenance digest gathers pointers to the provenance records, sorts them by owner and
 * path, and feeds their text to the digest. The content hash frames the snapshot's canonical text
 * with the other members; it takes the provenance digest as an argument, so that one has to be
 * computed first. The ways to the content hash all end in ContentHasher, which keeps their bytes
 * equal.
 */
#include "spatial/snapshot_digest.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/sha256.hpp"
#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/text_rules.hpp"

namespace vk::spatial {
namespace {

using json::Value;

SnapshotResult<> fail(std::string_view rule) { return vk::unexpected(SnapshotInvalid{rule}); }

// Null stands for a missing key as well as for a value that is no object, so callers can test once
// after the look-up. The pointer leads into the object, which must outlive it unchanged.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Null also when the member exists but is not text, so one test covers both absence and a wrong
// type.
const std::string* text_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Maps the writer's error onto the rule texts used here; a kind other than ForbiddenKey is
// reported as not finite.
SnapshotInvalid json_failure(const json::JsonError& error) {
  return {error.kind == json::JsonErrorKind::ForbiddenKey ? "forbidden key" : "not finite"};
}

// The documents are written straight into their canonical text around the
// snapshot's own values, never copied into a tree of their own. Their member
// keys are ASCII and written in sorted order; only the embedded values can
// hold a forbidden key (all are looked at before anything is written) or a
// non-finite number, as when the whole document is hashed.
void append_member_key(std::string& out, std::string_view key) {
  json::append_json_string(out, key);
  out += ':';
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

}  // namespace

SnapshotResult<> collect_extension_provenance(std::vector<ProvenanceEntry>& entries,
                                              std::string_view owner, std::string_view path_prefix,
                                              const Value& extensions) {
  if (!extensions.is_array()) return fail("not an array");
  for (const Value& extension : extensions) {
    // The look-ups answer null for an element that is no object, so such an element fails below as
    // a wrong shape.
    const std::string* name = text_member(extension, "namespace");
    const Value* version = member(extension, "version");
    const Value* provenance = member(extension, "provenance");
    if (name == nullptr || version == nullptr || !version->is_number() ||
        json::number_form(*version) == json::NumberForm::Double || provenance == nullptr) {
      return fail("extension shape");
    }
    // The version is read by its sign, so that a negative one is not wrapped into a large unsigned
    // number. With the prefix "metadata", the namespace "example.notes" and version 3, the path
    // becomes metadata/extensions/example.notes@3/provenance.
    const std::string version_text = json::number_form(*version) == json::NumberForm::Unsigned
                                         ? std::to_string(version->get<std::uint64_t>())
                                         : std::to_string(version->get<std::int64_t>());
    entries.push_back(
        {std::string(owner),
         concat({path_prefix, "/extensions/", *name, "@", version_text, "/provenance"}),
         provenance});
  }
  return {};
}

SnapshotResult<std::string> compute_provenance_digest(const Value& snapshot, ForbiddenKeys keys) {
  const Value* metadata = member(snapshot, "metadata");
  const std::string* project_id =
      metadata != nullptr ? text_member(*metadata, "projectId") : nullptr;
  const Value* metadata_provenance =
      metadata != nullptr ? member(*metadata, "provenance") : nullptr;
  const Value* metadata_extensions =
      metadata != nullptr ? member(*metadata, "extensions") : nullptr;
  if (project_id == nullptr || metadata_provenance == nullptr || metadata_extensions == nullptr) {
    return vk::unexpected(SnapshotInvalid{"metadata shape"});
  }

  std::vector<ProvenanceEntry> entries;
  // Project p1 owns its records as "project:p1", while an entity's records are owned by its bare
  // id.
  const std::string project_owner = concat({"project:", *project_id});
  entries.push_back({project_owner, "metadata/provenance", metadata_provenance});
  if (auto added =
          collect_extension_provenance(entries, project_owner, "metadata", *metadata_extensions);
      !added) {
    return vk::unexpected(added.error());
  }

  // Paths begin with the collection's name, so entries of different collections are ordered by the
  // sort below and not by the order of this loop.
  for (const std::string_view collection : kCollectionKeys) {
    const Value* list = member(snapshot, collection);
    if (list == nullptr || !list->is_array())
      return vk::unexpected(SnapshotInvalid{"not an array"});
    for (const Value& entity : *list) {
      const std::string* id = text_member(entity, "id");
      const Value* provenance = member(entity, "provenance");
      const Value* extensions = member(entity, "extensions");
      if (id == nullptr || provenance == nullptr || extensions == nullptr) {
        return vk::unexpected(SnapshotInvalid{"entity shape"});
      }
      // A level with the id L1 gives the path levels/L1/provenance, and the same prefix leads the
      // paths of its extensions.
      const std::string prefix = concat({collection, "/", *id});
      entries.push_back({*id, concat({prefix, "/provenance"}), provenance});
      if (auto added = collect_extension_provenance(entries, *id, prefix, *extensions); !added) {
        return vk::unexpected(added.error());
      }
    }
  }

  // Byte order (std::string compares as unsigned bytes); stable, so entries with
  // equal owner and path keep the order in which they were found.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ProvenanceEntry& a, const ProvenanceEntry& b) {
                     if (a.owner != b.owner) return a.owner < b.owner;
                     return a.path < b.path;
                   });

  if (keys == ForbiddenKeys::Check) {
    for (const ProvenanceEntry& entry : entries) {
      if (auto checked = check_forbidden_keys(*entry.provenance); !checked)
        return vk::unexpected(SnapshotInvalid{"forbidden key"});
    }
  }
  // The text is digested in pieces: for a large snapshot it would be a
  // good part of the snapshot's size.
  constexpr std::size_t kPieceBytes = 64 * 1024;
  Sha256 digest;
  std::string text = "[";
  bool first = true;
  for (const ProvenanceEntry& entry : entries) {
    if (!first) text += ',';
    first = false;
    // Text is handed over between entries, so a piece can exceed 64 KiB by about the length of one
    // entry. Where the cuts fall does not alter the digest, since SHA-256 runs over the joined
    // bytes; the comma just written goes out with the earlier piece.
    if (text.size() >= kPieceBytes) {
      digest.update(text);
      text.clear();
    }
    text += '{';
    append_member_key(text, "owner");
    json::append_json_string(text, entry.owner);
    text += ',';
    append_member_key(text, "path");
    json::append_json_string(text, entry.path);
    text += ',';
    append_member_key(text, "provenance");
    if (auto written = json::append_canonical_json(text, *entry.provenance); !written)
      return vk::unexpected(json_failure(written.error()));
    text += '}';
  }
  text += ']';
  digest.update(text);
  return digest.finish_hex();
}

SnapshotResult<std::string> compute_content_hash(
    std::optional<std::string_view> parent_content_hash, const Value& snapshot,
    std::span<const std::string> ordered_command_ids, std::string_view verification_state,
    std::string_view provenance_digest) {
  if (auto checked = check_forbidden_keys(snapshot); !checked)
    return vk::unexpected(SnapshotInvalid{"forbidden key"});
  auto canonical = json::to_canonical_json(snapshot);
  if (!canonical) return vk::unexpected(json_failure(canonical.error()));
  return content_hash_of_canonical(parent_content_hash, *canonical, ordered_command_ids,
                                   verification_state, provenance_digest);
}

ContentHasher::ContentHasher() {
  // The document around the snapshot is small; the snapshot's text is fed to
  // the digest where it lies instead of being copied into the document.
  std::string head = "{";
  // This key sorts first among the six, so the snapshot's text can follow at once, before the
  // values of the other members are known.
  append_member_key(head, "normalizedSnapshot");
  digest_.update(head);
}

std::string ContentHasher::finish(std::optional<std::string_view> parent_content_hash,
                                  std::span<const std::string> ordered_command_ids,
                                  std::string_view verification_state,
                                  std::string_view provenance_digest) && {
  // Continues right after the snapshot's text, hence the leading comma. With no parent and the
  // single command id c1, the tail begins ,"orderedCommandIds":["c1"],"parentContentHash":null and
  // goes on with the provenance digest. The members must stay in sorted order, or the text is no
  // longer canonical.
  std::string tail = ",";
  append_member_key(tail, "orderedCommandIds");
  tail += '[';
  // The ids are written in the order given, so the same ids in another order yield another hash.
  for (std::size_t i = 0; i < ordered_command_ids.size(); ++i) {
    if (i > 0) tail += ',';
    json::append_json_string(tail, ordered_command_ids[i]);
  }
  tail += "],";
  append_member_key(tail, "parentContentHash");
  if (parent_content_hash) {
    json::append_json_string(tail, *parent_content_hash);
  } else {
    tail += "null";
  }
  tail += ',';
  append_member_key(tail, "provenanceDigest");
  json::append_json_string(tail, provenance_digest);
  tail += ',';
  append_member_key(tail, "schemaVersion");
  // The number that validate_snapshot demands of the snapshot, written as a JSON number and not as
  // text.
  tail += '2';
  tail += ',';
  append_member_key(tail, "verificationState");
  json::append_json_string(tail, verification_state);
  tail += '}';
  digest_.update(tail);
  return digest_.finish_hex();
}

std::string content_hash_of_canonical(std::optional<std::string_view> parent_content_hash,
                                      std::string_view canonical_snapshot,
                                      std::span<const std::string> ordered_command_ids,
                                      std::string_view verification_state,
                                      std::string_view provenance_digest) {
  ContentHasher hasher;
  hasher.snapshot_digest().update(canonical_snapshot);
  // finish can be called on an rvalue only, which marks the hasher as spent.
  return std::move(hasher).finish(parent_content_hash, ordered_command_ids, verification_state,
                                  provenance_digest);
}

}  // namespace vk::spatial
