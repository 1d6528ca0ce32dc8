#include "spatial/migration/pre_migration_snapshot.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <openssl/crypto.h>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/text_rules.hpp"
#include "spatial/migration/legacy_source_content.hpp"

namespace vk::migration {
namespace {

using json::Value;
using spatial::kIntegrity;
using spatial::kValidation;
using spatial::SpatialResult;

constexpr std::uint64_t kTwoTo53 = std::uint64_t{1} << 53;

// Overwrites a buffer's whole storage when it goes out of scope: the raw bytes,
// their text and the canonical text are the legacy data in the clear.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) noexcept : buffer_(buffer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (buffer_.capacity() > 0) OPENSSL_cleanse(buffer_.data(), buffer_.capacity());
  }

 private:
  Buffer& buffer_;
};

bool is_text_equal(const Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_digest_text(const Value& value) {
  return value.is_string() && is_lower_hex_digest(value.get_ref<const std::string&>());
}

// A non-negative integer below 2^53 written as an integer (12.0 and -1 are not).
bool is_safe_count(const Value& value) {
  return value.is_number() && json::number_form(value) == json::NumberForm::Unsigned &&
         value.get<std::uint64_t>() < kTwoTo53;
}

bool is_integer_one(const Value& value) {
  return value.is_number() && json::number_form(value) == json::NumberForm::Unsigned &&
         value.get<std::uint64_t>() == 1;
}

// A canonical text hashed as it is written, never held whole: small pieces
// gather in a buffer, large strings go straight into the hash. For the
// inventory, which repeats every raw text, and for an IndexedDB record, whose
// data URL may be most of the snapshot.
class HashedText {
 public:
  HashedText() { buffer_.reserve(4096); }
  HashedText(const HashedText&) = delete;
  HashedText& operator=(const HashedText&) = delete;
  ~HashedText() { OPENSSL_cleanse(buffer_.data(), buffer_.capacity()); }

  std::string& text() noexcept { return buffer_; }
  // `text` as a JSON string, as append_json_string writes it.
  void string(std::string_view text) {
    if (!json::is_plain_json_string(text)) return json::append_json_string(buffer_, text);
    buffer_ += '"';
    flush();
    hash_.update(text);
    size_ += text.size();
    buffer_ += '"';
  }
  // The size of everything written.
  std::size_t size() const noexcept { return size_ + buffer_.size(); }
  std::string finish_hex() {
    flush();
    return hash_.finish_hex();
  }

 private:
  void flush() {
    hash_.update(buffer_);
    size_ += buffer_.size();
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  Sha256 hash_;
  std::string buffer_;
  std::size_t size_ = 0;
};

// What step 8 derives for one entry.
struct Derived {
  bool present = false;
  LegacyParsedStatus status = LegacyParsedStatus::Missing;
  std::string_view warning;  // empty for none; the derived list holds at most one code
  std::optional<Value> content;
  // The IndexedDB source's value is the entry's own records array; it is
  // borrowed until the result takes it (copied, or moved from a snapshot
  // the parse may consume).
  const Value* records = nullptr;

  [[nodiscard]] const Value* value() const { return content ? &*content : records; }
};

SpatialResult<Derived> derive_missing(const Value& entry, const LegacySourceRow& row) {
  Value marker = Value::object();
  marker["sourceKey"] = std::string(row.key);
  marker["state"] = "MISSING";
  auto digest = json::canonical_sha256_hex(marker);
  if (!digest) return unexpected(kValidation);
  const bool ok =
      is_text_equal(entry.at("parsedStatus"), parsed_status_text(LegacyParsedStatus::Missing)) &&
      is_text_equal(entry.at("sourceChecksum"), *digest) && entry.at("rawChecksum").is_null() &&
      entry.at("byteSize").get<std::uint64_t>() == 0 && entry.at("rawUtf16Le").is_null() &&
      entry.at("indexedDbRecords").is_null() && is_source_missing_only(entry.at("warnings"));
  if (!ok) return unexpected(kValidation);
  return Derived{false, LegacyParsedStatus::Missing, kWarningSourceMissing, std::nullopt};
}

SpatialResult<Derived> derive_local_storage(const Value& entry, const LegacySourceRow& row) {
  const Value& raw = entry.at("rawUtf16Le");
  if (!raw.is_string()) return unexpected(kValidation);
  // The codec refuses every text but the one padded encoding of its bytes.
  auto decoded = base64_decode(raw.get_ref<const std::string&>());
  if (!decoded) return unexpected(kValidation);
  std::vector<std::uint8_t>& bytes = *decoded;
  const WipeOnExit wipe_bytes(bytes);
  const std::string& checksum = entry.at("sourceChecksum").get_ref<const std::string&>();
  if (bytes.size() != entry.at("byteSize").get<std::uint64_t>() ||
      !entry.at("indexedDbRecords").is_null() ||
      !is_text_equal(entry.at("rawChecksum"), checksum) ||
      sha256_hex(std::span<const std::uint8_t>(bytes)) != checksum) {
    return unexpected(kValidation);
  }
  std::string text;
  const WipeOnExit wipe_text(text);
  const Utf16Decode decode = decode_utf16le_text(bytes, text);
  if (decode == Utf16Decode::OddLength) return unexpected(kValidation);
  std::optional<std::string_view> content_text;
  if (decode == Utf16Decode::Text) content_text = text;
  auto content = parse_legacy_source_payload(row.key, content_text);
  if (!content)
    return Derived{true, LegacyParsedStatus::Malformed, kWarningParseFailed, std::nullopt};
  return Derived{true, LegacyParsedStatus::Valid, {}, std::move(content)};
}

SpatialResult<Derived> derive_indexed_db(const Value& entry) {
  const Value& records = entry.at("indexedDbRecords");
  if (!records.is_array() || records.size() != 1) return unexpected(kValidation);
  const Value& record = records[0];
  if (!check_exact_object_keys(record, {"key", "dataUrl", "savedAt"}) ||
      !is_text_equal(record.at("key"), "3d") || !record.at("dataUrl").is_string() ||
      !is_safe_count(record.at("savedAt"))) {
    return unexpected(kValidation);
  }
  // The canonical text of the records: one object, its keys in UTF-16 order.
  HashedText canonical;
  canonical.text() += "[{\"dataUrl\":";
  canonical.string(record.at("dataUrl").get_ref<const std::string&>());
  canonical.text() += ",\"key\":\"3d\",\"savedAt\":";
  canonical.text() += std::to_string(record.at("savedAt").get<std::uint64_t>());
  canonical.text() += "}]";
  const std::size_t size = canonical.size();
  const std::string& checksum = entry.at("sourceChecksum").get_ref<const std::string&>();
  if (!entry.at("rawUtf16Le").is_null() || !is_text_equal(entry.at("rawChecksum"), checksum) ||
      canonical.finish_hex() != checksum || entry.at("byteSize").get<std::uint64_t>() != size) {
    return unexpected(kValidation);
  }
  Derived derived{true, LegacyParsedStatus::Valid, {}, std::nullopt};
  derived.records = &records;
  return derived;
}

SpatialResult<Derived> derive_entry(const Value& entry, const LegacySourceRow& row) {
  if (!check_exact_object_keys(
          entry, {"sourceKey", "storageKind", "readStatus", "parsedStatus", "sourceChecksum",
                  "rawChecksum", "byteSize", "rawUtf16Le", "indexedDbRecords", "warnings"})) {
    return unexpected(kValidation);
  }
  if (!is_text_equal(entry.at("sourceKey"), row.key) ||
      !is_text_equal(entry.at("storageKind"), row.storage_kind) ||
      !entry.at("readStatus").is_string() || !entry.at("parsedStatus").is_string() ||
      !is_digest_text(entry.at("sourceChecksum")) || !is_safe_count(entry.at("byteSize"))) {
    return unexpected(kValidation);
  }
  const Value& read_status = entry.at("readStatus");
  if (is_text_equal(read_status, kReadMissing)) return derive_missing(entry, row);
  if (!is_text_equal(read_status, kReadPresent)) return unexpected(kValidation);
  if (row.storage_kind == kLocalStorage) return derive_local_storage(entry, row);
  return derive_indexed_db(entry);
}

// Rows 9 and 11 hold one legacy capture in two stores; when both are usable
// they must be told apart, and neither is imported as it stands.
void apply_capture_rule(std::array<Derived, kLegacySourceCount>& derived) {
  Derived& local = derived[kLocalCaptureRow];
  Derived& indexed = derived[kIndexedDbCaptureRow];
  if (local.status != LegacyParsedStatus::Valid || indexed.status != LegacyParsedStatus::Valid) {
    return;
  }
  const auto a = find_capture_image(*local.value());
  const auto b = find_capture_image(*indexed.value());
  const std::string_view outcome =
      a && b && *a == *b ? kWarningDuplicateCapture : kWarningConflictingCapture;
  for (Derived* row : {&local, &indexed}) {
    row->status = LegacyParsedStatus::Conflicting;
    row->warning = outcome;
  }
}

// Writes the canonical text of one normalised entry. Its keys are ASCII, so
// their UTF-16 order is the order written here.
void write_normalized_entry(HashedText& inventory, const Value& entry, const LegacySourceRow& row,
                            const Derived& derived) {
  std::string& out = inventory.text();
  const auto string_member = [&out](std::string_view key, std::string_view text) {
    out += '"';
    out += key;
    out += "\":";
    json::append_json_string(out, text);
    out += ',';
  };
  out += "{\"byteSize\":";
  out += std::to_string(entry.at("byteSize").get<std::uint64_t>());
  out += ',';
  string_member("parsedStatus", parsed_status_text(derived.status));
  string_member("proposedDestination", row.proposed_destination);
  const std::string& checksum = entry.at("sourceChecksum").get_ref<const std::string&>();
  if (derived.present) {
    string_member("rawChecksum", checksum);
  } else {
    out += "\"rawChecksum\":null,";
  }
  if (derived.present && row.storage_kind == kLocalStorage) {
    // Decoded as strict base64 before: nothing in it needs escaping.
    out += "\"rawUtf16Le\":";
    inventory.string(entry.at("rawUtf16Le").get_ref<const std::string&>());
    out += ',';
  } else {
    out += "\"rawUtf16Le\":null,";
  }
  out += "\"readError\":null,";
  string_member("readStatus", derived.present ? kReadPresent : kReadMissing);
  string_member("role", row.role);
  string_member("sourceChecksum", checksum);
  string_member("sourceKey", row.key);
  string_member("storageKind", row.storage_kind);
  out += "\"warnings\":[";
  if (!derived.warning.empty()) json::append_json_string(out, derived.warning);
  out += "]}";
}

std::vector<std::string> warning_list(const Derived& derived) {
  std::vector<std::string> list;
  if (!derived.warning.empty()) list.emplace_back(derived.warning);
  return list;
}

// The document's own members: exactly the four, the kind and the integer 1.
bool is_snapshot_document(const Value& snapshot) {
  return check_exact_object_keys(snapshot, {"kind", "version", "inventoryChecksum", "sources"}) &&
         is_text_equal(snapshot.at("kind"), kPreMigrationSnapshotKind) &&
         is_integer_one(snapshot.at("version"));
}

// Everything after the checksum: the inventory checksum's form, the twelve
// entries, the derived statuses and warnings, the derived inventory checksum.
// Fills the result's inventory checksum, sources and floor plan. Any failure
// is VALIDATION. With `consumable` (the snapshot itself, which the caller
// gives up), the IndexedDB records are moved out of it instead of copied.
SpatialResult<void> parse_sources(const Value& snapshot, ParsedPreMigrationSnapshot& result,
                                  Value* consumable) {
  const Value& inventory_checksum = snapshot.at("inventoryChecksum");
  const Value& sources = snapshot.at("sources");
  if (!is_digest_text(inventory_checksum) || !sources.is_array() ||
      sources.size() != kLegacySourceCount) {
    return unexpected(kValidation);
  }

  std::array<Derived, kLegacySourceCount> derived;
  for (std::size_t i = 0; i < kLegacySourceCount; ++i) {
    auto entry = derive_entry(sources[i], kLegacySourceRegistry[i]);
    if (!entry) return unexpected(entry.error());
    derived[i] = std::move(*entry);
  }
  apply_capture_rule(derived);

  result.sources.reserve(kLegacySourceCount);
  HashedText inventory;
  inventory.text() += "{\"entries\":[";
  for (std::size_t i = 0; i < kLegacySourceCount; ++i) {
    const Value& entry = sources[i];
    const LegacySourceRow& row = kLegacySourceRegistry[i];
    Derived& source = derived[i];
    std::vector<std::string> warnings = warning_list(source);
    if (!is_text_equal(entry.at("parsedStatus"), parsed_status_text(source.status)) ||
        !json_string_array_equals(entry.at("warnings"), warnings)) {
      return unexpected(kValidation);
    }
    if (i > 0) inventory.text() += ',';
    write_normalized_entry(inventory, entry, row, source);
    if (!source.present) continue;
    if (i == kFloorPlanRow && source.status == LegacyParsedStatus::Valid) {
      result.floor_plan = *source.content;
    }
    if (source.records != nullptr) {
      if (consumable != nullptr) {
        source.content = std::move((*consumable)["sources"][i]["indexedDbRecords"]);
      } else {
        source.content = *source.records;
      }
      source.records = nullptr;
    }
    result.sources.push_back(LegacySourceResult{
        std::string(row.key), entry.at("sourceChecksum").get<std::string>(), source.status,
        row.role, std::move(warnings), std::move(source.content)});
  }
  inventory.text() += "],\"version\":1}";
  if (inventory.finish_hex() != inventory_checksum.get_ref<const std::string&>()) {
    return unexpected(kValidation);
  }
  result.inventory_checksum = inventory_checksum.get<std::string>();
  return {};
}

}  // namespace

bool check_exact_object_keys(const json::Value& value,
                             std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(),
                     [&value](std::string_view key) { return value.contains(key); });
}

std::optional<std::string_view> find_capture_image(const json::Value& value) noexcept {
  if (auto image = extract_capture_image(value)) return image;
  if (!value.is_array()) return std::nullopt;
  for (const Value& element : value) {
    if (auto image = extract_capture_image(element)) return image;
  }
  return std::nullopt;
}

Utf16Decode decode_utf16le_text(std::span<const std::uint8_t> bytes, std::string& out) {
  out.clear();
  if (bytes.size() % 2 != 0) return Utf16Decode::OddLength;
  const std::size_t units = bytes.size() / 2;
  // At most three UTF-8 bytes per code unit, so the text never grows past this.
  out.reserve(units * 3);
  const auto unit = [&bytes](std::size_t i) -> char32_t {
    return static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) {
      OPENSSL_cleanse(out.data(), out.size());
      out.clear();
      return Utf16Decode::NotText;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      const char32_t low = i + 1 < units ? unit(i + 1) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return Utf16Decode::NotText;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return Utf16Decode::Text;
}

bool json_string_array_equals(const json::Value& value,
                              std::span<const std::string> texts) noexcept {
  if (!value.is_array() || value.size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!is_text_equal(value[i], texts[i])) return false;
  }
  return true;
}

// The steps, in this order (the first failure ends the parse):
//   VALIDATION: `expected_checksum` malformed; a value that cannot be written
//     canonically; canonical text above 16 MiB; not an object of exactly
//     "kind", "version", "inventoryChecksum", "sources"; wrong kind; a version
//     that is not the integer 1.
//   INTEGRITY: the canonical text does not hash to `expected_checksum`.
//   VALIDATION: "inventoryChecksum" malformed; "sources" not twelve entries;
//     any entry rule (keys and kinds in registry order, statuses, checksums
//     recomputed from the raw bytes or records, sizes, strict padded base64,
//     an odd raw byte count); a declared status or warning list that differs
//     from the derived one; an inventory checksum that differs from the one
//     derived over the normalised entries.
// Two VALID capture rows become CONFLICTING with "DUPLICATE_CAPTURE_SOURCE"
// (same image) or "CONFLICTING_CAPTURE_SOURCE".
SpatialResult<ParsedPreMigrationSnapshot> parse_pre_migration_snapshot(
    const json::Value& snapshot, std::string_view expected_checksum) {
  if (!is_lower_hex_digest(expected_checksum)) return unexpected(kValidation);

  // The one canonical write: its bytes are the result, and the size rule and
  // the checksum are taken of them.
  std::string canonical;
  const WipeOnExit wipe_canonical(canonical);
  if (!json::append_canonical_json(canonical, snapshot)) return unexpected(kValidation);
  if (canonical.size() > kMaxSnapshotCanonicalBytes) return unexpected(kValidation);
  if (!is_snapshot_document(snapshot)) return unexpected(kValidation);
  if (sha256_hex(canonical) != expected_checksum) return unexpected(kIntegrity);

  ParsedPreMigrationSnapshot result;
  if (auto parsed = parse_sources(snapshot, result, nullptr); !parsed)
    return unexpected(parsed.error());
  result.canonical_bytes = SecretBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
  result.snapshot_checksum = std::string(expected_checksum);
  return result;
}

SpatialResult<ParsedPreMigrationSnapshot> parse_canonical_pre_migration_snapshot(
    json::Value snapshot, SecretBytes canonical) {
  if (!check_forbidden_keys(snapshot)) return unexpected(kValidation);
  if (!json::canonical_text_matches(snapshot, canonical.view())) return unexpected(kIntegrity);
  if (canonical.size() > kMaxSnapshotCanonicalBytes || !is_snapshot_document(snapshot))
    return unexpected(kIntegrity);
  ParsedPreMigrationSnapshot result;
  if (!parse_sources(snapshot, result, &snapshot)) return unexpected(kIntegrity);
  result.snapshot_checksum = sha256_hex(canonical.span());
  result.canonical_bytes = std::move(canonical);
  return result;
}

}  // namespace vk::migration
