// Fuzz entry: the pre-migration snapshot parse. The bytes are read as JSON and
// their own canonical checksum is passed in, so inputs get past the checksum
// to the document and per-source rules.
// Property: an accepted snapshot's canonical bytes, read and parsed again,
// give the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/canonical.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"

namespace {

using vk::migration::ParsedPreMigrationSnapshot;

bool same_content(const std::optional<vk::json::Value>& a,
                  const std::optional<vk::json::Value>& b) {
  return a.has_value() == b.has_value() && (!a || vk::json::json_values_equal(*a, *b));
}

bool same_result(const ParsedPreMigrationSnapshot& a, const ParsedPreMigrationSnapshot& b) {
  if (a.canonical_bytes.view() != b.canonical_bytes.view() ||
      a.inventory_checksum != b.inventory_checksum || a.sources.size() != b.sources.size() ||
      !same_content(a.floor_plan, b.floor_plan)) {
    return false;
  }
  for (std::size_t i = 0; i < a.sources.size(); ++i) {
    const auto& x = a.sources[i];
    const auto& y = b.sources[i];
    if (x.source_key != y.source_key || x.source_checksum != y.source_checksum ||
        x.parsed_status != y.parsed_status || x.role != y.role || x.warnings != y.warnings ||
        !same_content(x.parsed_content, y.parsed_content)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = vk::json::read_json(text);
  if (!value) return 0;
  // A value with a forbidden key has no checksum; it still goes in, with one
  // it cannot match.
  const auto checksum = vk::json::canonical_sha256_hex(*value);
  const std::string expected = checksum ? *checksum : std::string(64, '0');
  const auto parsed = vk::migration::parse_pre_migration_snapshot(*value, expected);
  if (!parsed) return 0;

  const auto reread = vk::json::read_json(parsed->canonical_bytes.view());
  if (!reread) std::abort();
  const auto again = vk::migration::parse_pre_migration_snapshot(*reread, expected);
  if (!again || !same_result(*parsed, *again)) std::abort();
  return 0;
}
