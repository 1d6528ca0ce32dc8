// Fuzz entry: the WhatsApp connector's runtime manifest ("runtime.json"),
// its pins and the browser path it names.
// Properties: a manifest read from an object reads the same from the array of
// its values, and the other way round; the browser path, when it joins, is
// absolute and free of "." and ".." parts (it is checked against the resource
// folder only after this).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "whatsapp/runtime_manifest.hpp"

namespace {

using vk::json::Value;
using vk::whatsapp::RuntimeManifest;

Value as_object(const RuntimeManifest& m) {
  return Value{{"protocolVersion", m.protocol_version},
               {"connectorVersion", m.connector_version},
               {"whatsappWebJsVersion", m.whatsapp_web_js_version},
               {"puppeteerVersion", m.puppeteer_version},
               {"capabilities", m.capabilities},
               {"browserRevision", m.browser_revision},
               {"browserVersion", m.browser_version},
               {"browserArchiveSha256", m.browser_archive_sha256},
               {"browserExecutableSha256", m.browser_executable_sha256},
               {"relativeBrowserExecutable", m.relative_browser_executable},
               {"platform", m.platform},
               {"architecture", m.architecture}};
}

Value as_array(const RuntimeManifest& m) {
  return Value::array({m.protocol_version, m.connector_version, m.whatsapp_web_js_version,
                       m.puppeteer_version, m.capabilities, m.browser_revision, m.browser_version,
                       m.browser_archive_sha256, m.browser_executable_sha256,
                       m.relative_browser_executable, m.platform, m.architecture});
}

bool reads_as(const Value& form, const RuntimeManifest& manifest) {
  const auto text = vk::json::to_compact_json(form);
  if (!text) return false;
  const auto read = vk::whatsapp::parse_runtime_manifest(*text);
  return read && *read == manifest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = vk::whatsapp::parse_runtime_manifest(vk::fuzz::as_text(data, size));
  if (!manifest) return 0;
  VK_FUZZ_CHECK(reads_as(as_object(*manifest), *manifest));
  VK_FUZZ_CHECK(reads_as(as_array(*manifest), *manifest));
  (void)vk::whatsapp::check_runtime_pins(*manifest);

  const std::filesystem::path connector = "/opt/vk/resources/whatsapp-connector";
  const auto browser =
      vk::whatsapp::join_relative_browser_path(connector, manifest->relative_browser_executable);
  if (browser) {
    VK_FUZZ_CHECK(browser->is_absolute());
    for (const auto& part : *browser) VK_FUZZ_CHECK(part != "." && part != "..");
  }
  return 0;
}
