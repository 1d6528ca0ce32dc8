#pragma once
// The call-media grant: camera and microphone requests of pages of the
// application's own origins and of the call services' domains are allowed;
// every other request is left undecided (the window back end then applies
// its default, which on WebKitGTK is to deny).
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "framework/backend.hpp"

namespace vk::app {

// The host of a requesting URI: the text after the first "://" up to "/", "?"
// or "#", after the last "@", before the last ":", without enclosing "[" "]",
// ASCII lower-cased. None when the URI has no "://".
[[nodiscard]] std::optional<std::string> request_host(std::string_view uri);

// True when the host is one of the application's own ("localhost", the host
// of the application's scheme, and "127.0.0.1"), or a call-service domain or
// a sub-domain of one.
[[nodiscard]] bool media_host_allowed(std::string_view host);

// The handler: allows camera and microphone requests whose URI's host is
// allowed, and leaves everything else as it was. Main thread.
void on_permission_requested(framework::PermissionRequest& request);

// Installs the handler on that window's webview, queued for the main thread.
// The answer (whether it could be queued) is for callers that care.
bool grant_call_media(const framework::WebviewWindow& window);

// "main", or a label longer than four characters that begins with "call-".
[[nodiscard]] bool call_media_label_accepted(std::string_view label) noexcept;

// `vk_grant_call_media`: true for an accepted label (the grant then goes on
// its webview, when one exists), false otherwise. Never rejects after its
// argument was read. Main thread.
void vk_grant_call_media(framework::Invocation invocation);

}  // namespace vk::app
