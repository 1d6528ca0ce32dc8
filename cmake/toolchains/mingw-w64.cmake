# Cross build for 64-bit Windows with mingw-w64 (posix threads, so std::thread
# and std::mutex work as on Linux). VK_WINDOWS_PREFIXES lists the prefixes of
# the cross-built third-party libraries (scripts/windows/third-party prints
# them); tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(vk_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${vk_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vk_host}-g++-posix)
set(CMAKE_RC_COMPILER ${vk_host}-windres)
set(CMAKE_ASM_COMPILER ${vk_host}-gcc-posix)

# Toolchain files run again for every try_compile: hand the prefixes on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VK_WINDOWS_PREFIXES VK_WINE)
if(NOT VK_WINDOWS_PREFIXES AND DEFINED ENV{VK_WINDOWS_PREFIXES})
  set(VK_WINDOWS_PREFIXES "$ENV{VK_WINDOWS_PREFIXES}")
endif()
set(VK_WINDOWS_PREFIXES "${VK_WINDOWS_PREFIXES}" CACHE STRING
  "Prefixes of the cross-built third-party libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${vk_host} ${VK_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross-built libraries, never at Linux's.
set(vk_pkg_dirs "")
foreach(prefix IN LISTS VK_WINDOWS_PREFIXES)
  list(APPEND vk_pkg_dirs ${prefix}/lib/pkgconfig ${prefix}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" vk_pkg_dirs "${vk_pkg_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${vk_pkg_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained executable per test: no mingw run-time DLLs to find
# under Wine or on a user's machine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian installs the 64-bit loader outside the PATH.
find_program(VK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows/wine-run
    ${VK_WINE})
endif()

# The libraries are static: FindOpenSSL then adds the system libraries
# OpenSSL needs (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS TRUE)
