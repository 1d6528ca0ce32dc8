#include "framework/plugins/update_manifest.hpp"

#include <nlohmann/json.hpp>

#include "common/url.hpp"

namespace vk::framework {
namespace {

Expected<std::string, std::string> text_member(const nlohmann::json& object, std::string_view key,
                                               std::string_view where, bool required) {
  const auto found = object.find(key);
  if (found == object.end() || (!required && found->is_null())) {
    if (required) {
      return unexpected("the manifest has no `" + std::string(key) + "`" + std::string(where));
    }
    return std::string();
  }
  if (!found->is_string()) {
    return unexpected("the manifest's `" + std::string(key) + "`" + std::string(where) +
                      " is not text");
  }
  return found->get<std::string>();
}

}  // namespace

Expected<std::string, std::string> read_package_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return unexpected("is not a URL (" + url.error() + ")");
  if (url->scheme != "https" || !url->host || url->host->empty()) {
    return unexpected(std::string("is not an https URL"));
  }
  if (url->has_credentials()) return unexpected(std::string("carries credentials"));
  return url->href();
}

Expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                            std::string_view platform) {
  if (text.size() > kMaxManifestBytes) {
    return unexpected("the manifest is larger than " + std::to_string(kMaxManifestBytes) +
                      " bytes");
  }
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded()) return unexpected(std::string("the manifest is not JSON"));
  if (!root.is_object()) return unexpected(std::string("the manifest is not a JSON object"));
  UpdateManifest manifest;
  auto version = text_member(root, "version", "", true);
  if (!version) return unexpected(std::move(version.error()));
  manifest.version = std::move(*version);
  auto notes = text_member(root, "notes", "", false);
  if (!notes) return unexpected(std::move(notes.error()));
  manifest.notes = std::move(*notes);
  auto date = text_member(root, "pub_date", "", false);
  if (!date) return unexpected(std::move(date.error()));
  manifest.pub_date = std::move(*date);

  const auto platforms = root.find("platforms");
  if (platforms == root.end()) return unexpected(std::string("the manifest has no `platforms`"));
  if (!platforms->is_object()) {
    return unexpected(std::string("the manifest's `platforms` is not an object"));
  }
  const auto entry = platforms->find(platform);
  if (entry == platforms->end()) {
    return unexpected("the manifest has no package for " + std::string(platform));
  }
  if (!entry->is_object()) {
    return unexpected("the manifest's package for " + std::string(platform) + " is not an object");
  }
  const std::string where = " for " + std::string(platform);
  auto url_text = text_member(*entry, "url", where, true);
  if (!url_text) return unexpected(std::move(url_text.error()));
  auto url = read_package_url(*url_text);
  if (!url) return unexpected("the package URL" + where + " " + url.error());
  manifest.url = std::move(*url);
  auto signature = text_member(*entry, "signature", where, true);
  if (!signature) return unexpected(std::move(signature.error()));
  manifest.signature = std::move(*signature);
  return manifest;
}

}  // namespace vk::framework
