#pragma once
// The small commands that belong to the shell itself, and the shell's
// bindings of the engine commands to the program's engine sidecar.
#include <string_view>

#include "framework/invocation.hpp"

namespace vk::app {

// "x86_64" (or the architecture this program was built for).
void host_arch(framework::Invocation invocation);

// {"translocated": bool}, judged on the running executable's path (the empty
// text when it cannot be read).
void install_health(framework::Invocation invocation);

// Always rejected with "Not applicable on this platform".
void repair_translocation(framework::Invocation invocation);

// {"base": ..., "port": ...} from one snapshot of the engine endpoint: the
// base is "https://127.0.0.1:<port>", or "in-process" while the port is 0.
void engine_base(framework::Invocation invocation);

// engine::engine_health with the program's sidecar; asynchronous.
void engine_health(framework::Invocation invocation);

// engine::engine_post with the program's sidecar; asynchronous (it may hold
// its worker for the request's whole limit).
void engine_post(framework::Invocation invocation);

// True when `path` contains "/AppTranslocation/" and one of its parts between
// forward slashes (the last included) ends with ".app". A path written with
// backslashes never is.
[[nodiscard]] bool is_translocated(std::string_view path) noexcept;

}  // namespace vk::app
