// Fuzz entry: the update feed's manifest ("latest.json").
// Properties: a manifest that reads gives an https package URL that reads
// again as itself, and the manifest written back from what was read reads
// the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/url.hpp"
#include "framework/plugins/update_manifest.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vk::framework::parse_update_manifest;
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto manifest = parse_update_manifest(text, vk::framework::kLinuxPlatform);
  if (!manifest) return 0;
  const auto url = vk::parse_url(manifest->url);
  VK_FUZZ_CHECK(url && url->scheme == "https" && url->href() == manifest->url);
  nlohmann::json entry = {{"url", manifest->url}, {"signature", manifest->signature}};
  const std::string written = nlohmann::json({{"version", manifest->version},
                                              {"notes", manifest->notes},
                                              {"pub_date", manifest->pub_date},
                                              {"platforms", {{"linux-x86_64", entry}}}})
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto again = parse_update_manifest(written, vk::framework::kLinuxPlatform);
  if (written.size() > vk::framework::kMaxManifestBytes) return 0;
  VK_FUZZ_CHECK(again && again->version == manifest->version && again->url == manifest->url &&
                again->signature == manifest->signature && again->notes == manifest->notes);
  return 0;
}
