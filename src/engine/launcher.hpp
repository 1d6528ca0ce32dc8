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

// Launches one engine child. Returns at once, changing nothing, when no
// lifecycle state is registered or it is stopping. Otherwise it counts itself
// among the launches in flight until it returns (on every path), opens a new
// generation G on the endpoint with port 0 and hands the "in-process" script
// to the main window, then looks for the script "engine.cjs" under
// "engine-runtime" in five places, in order:
//   X/resources/engine-runtime, X/engine-runtime, X/../Resources/engine-runtime
//   (X: the executable's folder, when known), then
//   resources/engine-runtime and engine-runtime under the resource folder;
// ".." is kept as written. No script, no command, `stopping` set meanwhile or
// a failed start: no child, and the previous one stays as it was. Otherwise
// it starts "vk-engine" with the script's path as its one argument, the
// script's folder as working folder (paths as their bytes) and, in this
// order, VK_EPHE_PATH ("engine-ephe" beside "engine-runtime" when it exists,
// else this process's VK_EPHE_PATH when set, even empty, else
// "C:/Velkor/sweph200"), VK_ENGINE_PORT "0", VK_ENGINE_TOKEN,
// VK_ENGINE_TLS_CERT, VK_ENGINE_TLS_KEY, VK_ENGINE_DEV "0" and NODE_OPTIONS
// "--max-old-space-size=4096".
//
// Registration holds the endpoint lock, then the lifecycle lock: the child
// enters `children` under G; unless stopping, it becomes current when the
// endpoint still holds G (retiring the child that was current), and is
// retired at once otherwise (a newer launch began). Then its reader task
// starts on the runtime, and only after that, with no lock held, are the
// retired children killed. When stopping, the child stays registered but not
// current, for the stop procedure.
//
// Reports nothing: the outcome shows in the endpoint, the main window's base
// and the engine's availability. Any thread (the setup hook on the main
// thread, the supervisor on a worker); overlapping calls are ordered by their
// generations. The TLS identity and token are made on the first launch (a
// failure there ends the process).
void launch_engine(const framework::AppHandle& app, EngineSidecar& sidecar);

}  // namespace vk::engine
