#pragma once
// The engine's application-wide lifecycle and its process-wide endpoint, as
// start-up, the router and the exit handler reach them.
//
// This build launches no engine yet: the launcher, the supervisor and the
// stop procedure are declared here with the contracts the shell relies on,
// and do nothing. The endpoint therefore stays at generation 0, port 0, and
// every window is told "in-process".
#include <cstdint>
#include <string>

#include "framework/app_handle.hpp"

namespace vk::engine {

// The lifecycle record, registered once at start-up before any window exists.
// Empty until the launcher arrives: no children, nothing stopping.
struct EngineLifecycleState {};

// The endpoint's generation and port, read together.
struct EngineEndpointSnapshot {
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
};

// The endpoint as it is now. Any thread; never waits for the main thread.
[[nodiscard]] EngineEndpointSnapshot engine_endpoint_snapshot() noexcept;

// "https://127.0.0.1:" followed by the port in decimal, or "in-process" for 0.
[[nodiscard]] std::string format_engine_base(std::uint16_t port);

// Launches one engine child as a new generation; reports nothing. Called once
// by the setup hook on the main thread. Does nothing in this build.
void launch_engine(const framework::AppHandle& app);

// The supervisor task, spawned once on the shared runtime right after the
// first launch and never awaited. Returns at once in this build.
void supervise_engine(framework::AppHandle app);

// The stop procedure of the exit handler: sets the stopping flag, waits out
// launches in progress, kills every child and waits until each is reported
// gone. Main thread; may run twice. Does nothing in this build.
void stop_engine_lifecycle(const framework::AppHandle& app);

}  // namespace vk::engine
