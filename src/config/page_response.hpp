#pragma once
// The whole answer to a request on the application's own scheme: the asset
// (asset_serving.hpp) and, for a document that can run scripts (a page, an
// SVG or XML file), its content-security policy with the document's nonces
// and the asset table's hashes; a script (".js", ".mjs"), which a page may
// start as a worker, carries the policy with the hashes and no nonce, its
// text untouched. The framework's scheme handler
// sends `content_security_policy`, when present, as the
// "Content-Security-Policy" header, and `media_type` as "Content-Type".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "config/app_context.hpp"

namespace vk::config {

struct AssetResponse {
  std::string key;
  std::vector<std::uint8_t> body;
  std::string_view media_type;
  // Scripted documents and scripts only; every other asset goes out without
  // a policy.
  std::optional<std::string> content_security_policy;
};

// Serves `url_path` from the context's asset table under its policy. Fails
// with "asset not found: {}" when nothing answers, or when the random source
// fails while a page's nonces are drawn. Any thread.
[[nodiscard]] Expected<AssetResponse, std::string> respond_to_asset_request(
    const AppContext& context, std::string_view url_path);

}  // namespace vk::config
