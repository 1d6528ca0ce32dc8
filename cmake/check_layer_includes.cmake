# Refuses, in the sources under src/, what crosses the layers of
# cmake/layers.cmake:
#  - an include of a header of a layer the including file may not use;
#  - an include of a platform back end's header (platform/posix/,
#    platform/windows/) from outside src/platform/;
#  - an operating system's header (<unistd.h>, <sys/...>, <windows.h>, ...)
#    or a switch on the system (#if/#ifdef on _WIN32, __linux__, ...) outside
#    src/platform/;
#  - a window toolkit's header (GTK, GDK, WebKit, X11, libsoup) outside the
#    GTK back end, src/framework/gtk/; GLib's outside it and src/platform/.
#
# The build runs it on each folder of src/ before compiling anything
# (vk_check_layer_includes_in_build, cmake/layers.cmake); by hand, on the
# whole tree:
#
#   cmake -DVK_SOURCE_DIR=<checkout> -P cmake/check_layer_includes.cmake
#
# VK_FOLDER=<folder under src/> checks only the files directly in it;
# VK_STAMP=<file> is touched when the check passes. Exits non-zero, naming
# each file and line, when anything breaks a rule.
cmake_minimum_required(VERSION 3.25)
if(NOT VK_SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DVK_SOURCE_DIR=<checkout> -P check_layer_includes.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# Relative to the folder cmake runs in, as a shell user means it.
file(REAL_PATH "${VK_SOURCE_DIR}" source_dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
set(src_dir "${source_dir}/src")
if(NOT IS_DIRECTORY "${src_dir}")
  message(FATAL_ERROR "Layer check: ${src_dir} is no folder; VK_SOURCE_DIR names the checkout")
endif()
set(patterns *.cpp *.hpp *.h *.c *.hpp.in)
if(DEFINED VK_FOLDER)
  set(globs "")
  foreach(pattern IN LISTS patterns)
    list(APPEND globs "${src_dir}/${VK_FOLDER}/${pattern}")
  endforeach()
  file(GLOB files RELATIVE "${src_dir}" LIST_DIRECTORIES false ${globs})
else()
  set(globs "")
  foreach(pattern IN LISTS patterns)
    list(APPEND globs "${src_dir}/${pattern}")
  endforeach()
  file(GLOB_RECURSE files RELATIVE "${src_dir}" LIST_DIRECTORIES false ${globs})
  if(NOT files)
    message(FATAL_ERROR "Layer check: no sources under ${src_dir}")
  endif()
endif()

# The headers of operating systems, by their names in lower case: POSIX's
# and Linux's, the desktop keyring's, and Windows'.
set(os_header_pattern
  "^(sys|linux|asm|asm-generic|arpa|netinet|net|bits|mach|machine|libsecret)/")
string(APPEND os_header_pattern "|^(unistd|fcntl|signal|pthread|dlfcn|poll|dirent|termios|pwd|grp"
  "|spawn|netdb|semaphore|sched|syslog|malloc|execinfo|ifaddrs|libgen|glob|fnmatch|wordexp"
  "|langinfo|link|elf|err|paths|resolv|shadow|ucontext|utime|aio|mqueue|strings|time|utmp"
  "|utmpx|sysexits|ftw|pty|mntent)\\.h$")
string(APPEND os_header_pattern "|^(windows|winsock|winsock2|ws2tcpip|ws2def|ws2ipdef|mswsock"
  "|winbase|windef|winnt|winuser|winerror|winreg|wincrypt|wincred|winternl|winioctl|bcrypt"
  "|ncrypt|shlobj|shellapi|shlwapi|shtypes|objbase|combaseapi|ole2|oleauto|sddl|aclapi|accctrl"
  "|lmcons|io|direct|process|tlhelp32|psapi|userenv|knownfolders|iphlpapi|ntstatus|conio|share"
  "|afunix|processthreadsapi|synchapi|handleapi|fileapi|errhandlingapi|securitybaseapi"
  "|namedpipeapi|jobapi|jobapi2|libloaderapi|sysinfoapi|memoryapi|winsvc|dbghelp|winhttp"
  "|wininet|pathcch|shobjidl|versionhelpers|wtsapi32|dwmapi|commctrl|commdlg)\\.h$")
# Signal dispositions are the process's, whichever header sets them.
string(APPEND os_header_pattern "|^csignal$")
set(toolkit_header_pattern
  "^(gtk|gdk|gdk-pixbuf|gdkx|webkit2|webkit|javascriptcore|jsc|x11|libsoup|cairo|pango|atk)/")
string(APPEND toolkit_header_pattern "|^(gtk|gdk|cairo|pango)\\.h$")
set(glib_header_pattern "^(glib|gio|gobject|gmodule)/|^(glib|gio|glib-object|gmodule)\\.h$")
set(system_macro_pattern "(^|[^A-Za-z0-9_])(_WIN32|_WIN64|WIN32|__linux__|__linux|__unix__|__unix")
string(APPEND system_macro_pattern "|__APPLE__|__MACH__|__MINGW32__|__MINGW64__|_MSC_VER"
  "|__CYGWIN__|__FreeBSD__|__ANDROID__|_POSIX_VERSION)($|[^A-Za-z0-9_])")

set(failures "")
foreach(file IN LISTS files)
  vk_layer_of("${file}" layer height)
  if(layer STREQUAL "")
    list(APPEND failures "src/${file}: in no layer of cmake/layers.cmake")
    continue()
  endif()
  set(in_platform FALSE)
  if(file MATCHES "^platform/")
    set(in_platform TRUE)
  endif()
  set(in_gtk FALSE)
  if(file MATCHES "^framework/gtk/")
    set(in_gtk TRUE)
  endif()

  file(STRINGS "${src_dir}/${file}" lines REGEX "^[ \t]*#[ \t]*(include|if|elif)")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*(if|elif)")
      if(NOT in_platform AND line MATCHES "${system_macro_pattern}")
        string(STRIP "${line}" shown)
        list(APPEND failures "src/${file}: \"${shown}\": a switch on the system, outside src/platform/")
      endif()
      continue()
    endif()

    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
      set(included "${CMAKE_MATCH_1}")
      string(TOLOWER "${included}" name)
      if(NOT in_platform AND name MATCHES "${os_header_pattern}")
        list(APPEND failures "src/${file}: includes <${included}>, a system header, outside src/platform/")
      elseif(NOT in_gtk AND name MATCHES "${toolkit_header_pattern}")
        list(APPEND failures "src/${file}: includes <${included}>, a toolkit header, outside src/framework/gtk/")
      elseif(NOT in_gtk AND NOT in_platform AND name MATCHES "${glib_header_pattern}")
        list(APPEND failures "src/${file}: includes <${included}>, GLib's, outside src/platform/ and src/framework/gtk/")
      endif()
      continue()
    endif()

    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    # A name without a folder is the including file's neighbour.
    if(NOT included MATCHES "/")
      continue()
    endif()
    if(included MATCHES "^platform/(posix|windows)/" AND NOT in_platform)
      list(APPEND failures "src/${file}: includes \"${included}\", a platform back end's header")
      continue()
    endif()
    vk_layer_of("${included}" included_layer included_height)
    if(included_layer STREQUAL "")
      continue()
    endif()
    vk_layer_verdict("${layer}" "${height}" "${included_layer}" "${included_height}" reason)
    if(reason)
      list(APPEND failures "src/${file} (${layer}): includes \"${included}\" (${included_layer}): ${reason}")
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Layer check: an include or a switch crosses the layers "
    "(cmake/layers.cmake):\n  ${text}")
endif()
if(VK_STAMP)
  file(TOUCH "${VK_STAMP}")
endif()
list(LENGTH files count)
if(NOT DEFINED VK_FOLDER)
  message(STATUS "Layer check: the includes of ${count} files keep to their layers")
endif()
