#pragma once
// The system and processor this build runs on, for code that picks a format
// or a name by them (path rules, update packages, the processor's name)
// without switching on the compiler's macros.
namespace vk::platform {

enum class HostSystem { Linux, Windows };

#ifdef _WIN32
inline constexpr HostSystem kHostSystem = HostSystem::Windows;
#else
inline constexpr HostSystem kHostSystem = HostSystem::Linux;
#endif

enum class HostCpu { X86_64, Aarch64 };

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr HostCpu kHostCpu = HostCpu::X86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr HostCpu kHostCpu = HostCpu::Aarch64;
#else
#error "platform/host.hpp: name this processor"
#endif

}  // namespace vk::platform
