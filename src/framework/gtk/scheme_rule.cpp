/*
 * Decides by string comparison alone which URLs belong to the application and which requests for
 * them are served. The refusal rule and the choice of a call's origin both rest on the same prefix
 * test, so the two agree on what an app page is.
 */
#include "framework/gtk/scheme_rule.hpp"

namespace vk::framework {

std::string content_type_header(std::string_view media_type) {
  if (media_type.empty()) return "application/octet-stream";
  std::string header(media_type);
  const bool text = media_type.substr(0, 5) == "text/";
  if (text && media_type.find("charset=") == std::string_view::npos) header += "; charset=utf-8";
  return header;
}

std::string page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  std::string out(kAppOrigin);
  if (url.empty() || url.front() != '/') out += '/';
  out.append(url);
  return out;
}

bool is_app_url(std::string_view uri) noexcept {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

CallOrigin origin_of_page(std::string_view uri) {
  if (is_app_url(uri)) return CallOrigin::local_page();
  return CallOrigin::remote(std::string(uri));
}

std::optional<std::string_view> scheme_request_refusal(const SchemeRequest& request) {
  if (!is_app_url(request.uri)) return "not an address of the application";
  // Compared whole, since an Origin carries no path; a Referer may, so it goes through is_app_url.
  if (!request.origin.empty() && request.origin != kAppOrigin) {
    return "requested by a page of another origin";
  }
  if (!request.referer.empty() && !is_app_url(request.referer)) {
    return "requested by a page of another origin";
  }
  if (is_app_url(request.view_uri)) return std::nullopt;
  const bool document =
      request.accept.starts_with("text/html") && request.upgrade_insecure_requests == "1";
  if (!document) return "requested by a page of another origin";
  return std::nullopt;
}

}  // namespace vk::framework
