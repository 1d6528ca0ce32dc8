#pragma once
// The setup hook: the application's own start-up work, run once on the main
// thread when the event loop is ready and the main window exists.
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/app_handle.hpp"
#include "platform/credential_store.hpp"

namespace vk::app {

// Evaluated in "main" before the first engine launch: the page learns that no
// engine answers yet and loses any token global it might hold.
inline constexpr std::string_view kInitialEngineScript =
    "delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = 'in-process';";
static_assert(kInitialEngineScript.size() == 76);

// In this order:
//  1. the spatial repository's folders are checked and prepared and its state
//     registered, locked, with the root key bound to `credentials`; a failure
//     here is the hook's error ("spatial repository app-data path
//     unavailable" or "spatial repository initialization failed") and nothing
//     after it runs;
//  2. when the window "main" exists: the initial engine script is queued for
//     it (a failure is ignored), then the camera and microphone handler goes
//     on it;
//  3. the engine is launched once, then its supervisor is spawned on the
//     shared runtime and left to run.
// Nothing from step 2 on can fail the hook. Main thread.
[[nodiscard]] Expected<void, std::string> setup_app(
    const framework::AppHandle& app, std::shared_ptr<platform::CredentialStore> credentials);

}  // namespace vk::app
