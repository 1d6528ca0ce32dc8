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

// In this order:
//  1. the spatial repository's folders are checked and prepared and its state
//     registered, locked, with the root key bound to `credentials`; a failure
//     here is the hook's error ("spatial repository app-data path
//     unavailable" or "spatial repository initialization failed") and nothing
//     after it runs;
//  2. when the window "main" exists, the camera and microphone handler goes
//     on it;
//  3. the engine's share (engine::start_engine): the initial engine script
//     queued for "main", the first launch, and the supervisor spawned.
// Nothing from step 2 on can fail the hook. Main thread.
[[nodiscard]] Expected<void, std::string> setup_app(
    const framework::AppHandle& app, std::shared_ptr<platform::CredentialStore> credentials);

}  // namespace vk::app
