#pragma once
// The WebKitGTK handler of the application's scheme: applies the serving rule
// (scheme_rule.hpp) to each request and answers those it serves from the
// framework's assets, with their Content-Type, policy and origin headers.
// Main thread only.
#include <webkit2/webkit2.h>

#include "framework/backend.hpp"

namespace vk::framework::gtk {

// Answers `request`: refused with a permission error by the rule, "no
// application" without a host, otherwise with the host's asset response.
void serve_scheme_request(WebKitURISchemeRequest* request, BackendHost* host);

}  // namespace vk::framework::gtk
