#include "config/page_response.hpp"

#include <utility>

#include "config/asset_serving.hpp"
#include "config/content_security_policy.hpp"

namespace vk::config {

Expected<AssetResponse, std::string> respond_to_asset_request(const AppContext& context,
                                                              std::string_view url_path) {
  auto served = serve_asset_request(context.assets, url_path);
  if (!served) return unexpected(std::move(served.error()));
  AssetResponse response{std::move(served->key), {}, served->media_type, std::nullopt};
  if (is_script_key(response.key)) {
    // A script a page starts as a worker runs under the policy its own
    // response carries (a page's does not reach it): the policy a page
    // without nonces gets, the script itself untouched.
    auto policy = police_page(context.config.security.content_security_policy, {},
                              context.assets.script_hashes(response.key));
    if (!policy) return unexpected(std::move(policy.error()));
    response.body = std::move(served->body);
    response.content_security_policy = std::move(policy->content_security_policy);
    return response;
  }
  if (!is_scripted_document_key(response.key)) {
    response.body = std::move(served->body);
    return response;
  }
  const std::vector<HashSource> hashes = context.assets.script_hashes(response.key);
  auto page =
      police_page(context.config.security.content_security_policy, std::move(served->body), hashes);
  if (!page) return unexpected(std::move(page.error()));
  response.body = std::move(page->body);
  response.content_security_policy = std::move(page->content_security_policy);
  return response;
}

}  // namespace vk::config
