// Fuzz entry: the content rules of one legacy localStorage source. The first
// byte picks the source key (the twelve registry keys and one outside the
// table); the remaining bytes are the source's text.
// Properties: the rules never crash, answer the same twice, and a VALID value
// always has a canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/canonical.hpp"
#include "json/compare.hpp"
#include "spatial/migration/legacy_source_content.hpp"
#include "spatial/migration/legacy_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::migration;
  if (size == 0) return 0;
  const std::size_t pick = data[0] % (kLegacySourceCount + 1);
  const std::string_view key =
      pick < kLegacySourceCount ? kLegacySourceRegistry[pick].key : "vk-vastu-unknown";
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto value = parse_legacy_source_payload(key, text);
  const auto again = parse_legacy_source_payload(key, text);
  if (value.has_value() != again.has_value()) std::abort();
  if (!value) return 0;
  if (!vk::json::json_values_equal(*value, *again)) std::abort();
  if (!vk::json::to_canonical_json(*value)) std::abort();
  return 0;
}
