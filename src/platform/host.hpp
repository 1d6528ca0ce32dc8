#pragma once
// The system this build runs on, for code that picks a format by it (path
// rules, update packages) without switching on the compiler's macros.
namespace vk::platform {

enum class HostSystem { Linux, Windows };

#ifdef _WIN32
inline constexpr HostSystem kHostSystem = HostSystem::Windows;
#else
inline constexpr HostSystem kHostSystem = HostSystem::Linux;
#endif

}  // namespace vk::platform
