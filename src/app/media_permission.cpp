/*
 * Decides which webview permission requests are granted for calls. A request's URI is cut down to
 * its host, the host is compared with the local names and the configured call domains, and a match
 * turns a camera or microphone request to Allow. Nothing here denies: other requests leave with
 * the state they came with. The command checks a window label and puts the same handler on that
 * window.
 */
#include "app/media_permission.hpp"

#include <array>

#include "config/deployment.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"

namespace vk::app {
namespace {

// The application's pages are served as vk://localhost/..., so its own host
// and the loopback name are one.
constexpr std::array<std::string_view, 2> kLocalHosts{"localhost", "127.0.0.1"};

}  // namespace

std::optional<std::string> request_host(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest = rest.substr(at + 1);
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  while (!rest.empty() && (rest.front() == '[' || rest.front() == ']')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '[' || rest.back() == ']')) rest.remove_suffix(1);
  std::string host(rest);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

bool media_host_allowed(std::string_view host) {
  for (std::string_view local : kLocalHosts) {
    if (host == local) return true;
  }
  const std::array<std::string_view, 3> domains{deployment::kRtcDomain, deployment::kVideoDomain1,
                                                deployment::kVideoDomain2};
  for (std::string_view domain : domains) {
    if (host == domain) return true;
    // The character before the suffix must be a dot: for a domain example.org, a.example.org
    // matches and badexample.org does not. The strict size test keeps the index from wrapping
    // below zero.
    if (host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

void on_permission_requested(framework::PermissionRequest& request) {
  if (request.kind() != framework::PermissionKind::Camera &&
      request.kind() != framework::PermissionKind::Microphone) {
    return;
  }
  auto host = request_host(request.uri());
  if (host && media_host_allowed(*host)) request.set_state(framework::PermissionState::Allow);
}

bool grant_call_media(const framework::WebviewWindow& window) {
  return window.with_native([](framework::NativeWebview& native) {
    // A failed registration is ignored: the page then gets the default.
    (void)native.add_permission_handler(&on_permission_requested);
  });
}

bool call_media_label_accepted(std::string_view label) noexcept {
  if (label == "main") return true;
  return label.size() > 4 && label.substr(0, 5) == "call-";
}

void vk_grant_call_media(framework::Invocation invocation) {
  auto label = framework::required_arg<std::string>(invocation, "label");
  if (!label) {
    framework::reject_parameter_error(invocation, label.error());
    return;
  }
  if (!call_media_label_accepted(*label)) {
    std::move(invocation.responder()).resolve("false");
    return;
  }
  // The answer tells that the label was accepted, not that a handler is in place: a missing window
  // or a grant that could not be queued still resolves to true.
  if (auto window = invocation.app().get_webview_window(*label)) (void)grant_call_media(*window);
  std::move(invocation.responder()).resolve("true");
}

}  // namespace vk::app
