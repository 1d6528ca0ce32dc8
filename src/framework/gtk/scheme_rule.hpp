#pragma once
// The rule by which the application's own scheme ("vk://localhost/...")
// decides which URLs are of the application's origin and which requests it
// serves, and the headers its responses carry. Pure and toolkit-free, so the
// rule is tested without a window; the WebKitGTK scheme handler applies it.
#include <optional>
#include <string>
#include <string_view>

#include "framework/ipc.hpp"

namespace vk::framework {

// The application's own scheme and the host its pages are served under.
inline constexpr std::string_view kAppScheme = "vk";
inline constexpr std::string_view kAppOrigin = "vk://localhost";

// The page's URL for a window's `url`: an outside URL (it holds "://") as it
// is, an application page as "vk://localhost/<path>".
[[nodiscard]] std::string page_url(std::string_view url);

// The Content-Type header for an asset's media type: as given, with
// "; charset=utf-8" added to a text type that names no charset;
// "application/octet-stream" for none.
[[nodiscard]] std::string content_type_header(std::string_view media_type);

// Whether `uri` is of the application's one origin: it begins with
// "vk://localhost" and goes on with nothing, a path, a query or a fragment.
// Every other spelling of a "vk:" URL (no slashes, another host or letter
// case, a port, user information) is not, and the scheme never serves it.
[[nodiscard]] bool is_app_url(std::string_view uri) noexcept;

// The origin of a call, from the URL the webview itself reports for its page:
// a URL of the application's origin is local, anything else remote with its
// URL.
[[nodiscard]] CallOrigin origin_of_page(std::string_view uri);

// What the scheme handler knows of a request when it decides whether to
// serve it. Each header is empty when it was not sent.
struct SchemeRequest {
  std::string_view uri;
  // The URL of the page the requesting webview shows at its top, or of the
  // one it is loading there when the load was asked of the webview itself.
  std::string_view view_uri;
  std::string_view origin;
  std::string_view referer;
  std::string_view accept;
  std::string_view upgrade_insecure_requests;
};

// Why a request of the application's scheme is refused, or nothing when it
// is served. Served: a URL of the application's origin, asked by none of
// another origin (neither its Origin nor its Referer names one), either by a
// webview showing an app page or as a document (a frame's or the top's
// navigation, which a page's script cannot counterfeit: its Accept header and
// Upgrade-Insecure-Requests are the web engine's own). So a page of another
// origin gets no app script, style or image as a subresource. Pure.
[[nodiscard]] std::optional<std::string_view> scheme_request_refusal(const SchemeRequest& request);

}  // namespace vk::framework
