#pragma once
// The engine launcher: one new engine child per call, as a new generation of
// the endpoint, with its reader task.
#include <string_view>

#include "engine/sidecar.hpp"
#include "framework/app_handle.hpp"

namespace vk::engine {

inline constexpr std::string_view kEngineScriptName = "engine.cjs";
inline constexpr std::string_view kEngineFolderName = "engine-runtime";
inline constexpr std::string_view kEphemerisFolderName = "engine-ephe";
inline constexpr std::string_view kEngineProgramName = "vk-engine";
inline constexpr std::string_view kEphemerisVariable = "VK_EPHE_PATH";
inline constexpr std::string_view kBuiltInEphemerisFolder = "C:/Velkor/sweph200";

// Launches one engine child as a new generation of the endpoint, with its
// reader task; it becomes current unless a newer launch began meanwhile, and
// the child it replaces is killed. Does nothing when no lifecycle state is
// registered or it is stopping (a child started while stopping stays
// registered, not current, for the stop).
// Errors: none reported; no script "engine.cjs", no command or a failed start
// leaves the previous child as it was (the outcome shows in the endpoint, the
// main window's base and the engine's availability). Failing to make the TLS
// identity or token on the first launch ends the process.
// Threads: any; overlapping calls are ordered by their generations. Blocks
// while it starts the child and waits for the endpoint and lifecycle locks.
void launch_engine(const framework::AppHandle& app, EngineSidecar& sidecar);

}  // namespace vk::engine
