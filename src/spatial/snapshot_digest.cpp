#include "spatial/snapshot_digest.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "json/canonical.hpp"

namespace vk::spatial {
namespace {

using json::Value;

SnapshotResult<> fail(std::string_view rule) { return vk::unexpected(SnapshotInvalid{rule}); }

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

SnapshotResult<std::string> digest(const Value& document) {
  auto hex = json::canonical_sha256_hex(document);
  if (!hex) {
    return vk::unexpected(SnapshotInvalid{
        hex.error().kind == json::JsonErrorKind::ForbiddenKey ? "forbidden key" : "not finite"});
  }
  return std::move(*hex);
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
    const std::string* name = text_member(extension, "namespace");
    const Value* version = member(extension, "version");
    const Value* provenance = member(extension, "provenance");
    if (name == nullptr || version == nullptr || !version->is_number() ||
        json::number_form(*version) == json::NumberForm::Double || provenance == nullptr) {
      return fail("extension shape");
    }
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

SnapshotResult<std::string> compute_provenance_digest(const Value& snapshot) {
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
  const std::string project_owner = concat({"project:", *project_id});
  entries.push_back({project_owner, "metadata/provenance", metadata_provenance});
  if (auto added =
          collect_extension_provenance(entries, project_owner, "metadata", *metadata_extensions);
      !added) {
    return vk::unexpected(added.error());
  }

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

  Value document = Value::array();
  document.get_ref<Value::array_t&>().reserve(entries.size());
  for (ProvenanceEntry& entry : entries) {
    document.push_back(Value::object({{"owner", std::move(entry.owner)},
                                      {"path", std::move(entry.path)},
                                      {"provenance", *entry.provenance}}));
  }
  return digest(document);
}

SnapshotResult<std::string> compute_content_hash(
    std::optional<std::string_view> parent_content_hash, const Value& snapshot,
    std::span<const std::string> ordered_command_ids, std::string_view verification_state,
    std::string_view provenance_digest) {
  Value command_ids = Value::array();
  for (const std::string& id : ordered_command_ids) command_ids.push_back(id);
  Value document = Value::object();
  document["schemaVersion"] = std::uint64_t{2};
  document["parentContentHash"] =
      parent_content_hash ? Value(std::string(*parent_content_hash)) : Value(nullptr);
  document["normalizedSnapshot"] = snapshot;
  document["orderedCommandIds"] = std::move(command_ids);
  document["verificationState"] = std::string(verification_state);
  document["provenanceDigest"] = std::string(provenance_digest);
  return digest(document);
}

}  // namespace vk::spatial
