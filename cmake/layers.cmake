# The layers of src/, from the ground up. A library's layer is the layer of
# the folder it is declared in; the longest folder prefix below src/ wins
# (spatial/migration is its own layer, spatial/ another). Each entry is
# "folder=layer:height".
#
# Rules:
#  - a layer may use its own layer and any layer of a smaller height;
#  - layers of the same height are peers and may not use each other;
#  - platform/posix/ and platform/windows/ are the platform's back ends:
#    nothing outside src/platform/ includes their headers;
#  - the operating system is reached only through src/platform/: no other
#    file includes a system header or switches on the system (the names of
#    VK_SWITCH_NAMES below);
#  - the window toolkit's headers only in the GTK back end, src/framework/gtk/;
#    GLib's only there and in src/platform/.
# Checked three ways, all by the build:
#  - links, when CMake configures (vk_check_layer_links);
#  - the text of every file of src/ before anything compiles
#    (vk_check_layer_includes_in_build, running check_layer_includes.cmake):
#    each `#include` line as it is spelt, and every name the file's tokens
#    hold, read by clang's lexer, against VK_SWITCH_NAMES;
#  - what the compiler included, as it compiles each file of src/
#    (checked_compile.sh and check_compiled_includes.cmake): the header tree
#    the compiler reports, whatever the spelling that led to each header, its
#    paths' links resolved, headers outside src/ judged as the file of src/
#    that included them; a compile that forces a header in (-include, a
#    precompiled header), which the tree would not show, is refused.
# The text check also refuses symbolic links under src/.
# Test programs are held to the layer of their folder below tests/ by
# tests/test_layers.cmake; benchmarks, fuzzing entries, tools and third-party
# targets are not layered: they may use any layer.

# The folder of this file and of the checks beside it.
set(VK_LAYER_RULES_DIR "${CMAKE_CURRENT_LIST_DIR}")

set(VK_LAYER_TABLE
  common=common:0
  json=json:1
  platform=platform:1
  crypto=crypto:2
  store=store:3
  framework=framework:3
  config=config:4
  spatial=spatial:4
  engine=engine:4
  whatsapp=whatsapp:4
  plugins=plugins:4
  spatial/migration=migration:5
  app=app:6)

# Sets `out_layer` and `out_height` to the layer of a path relative to src/
# (a folder or a file), or to "" when no entry covers it.
function(vk_layer_of relative out_layer out_height)
  set(best_length -1)
  set(layer "")
  set(height "")
  foreach(entry IN LISTS VK_LAYER_TABLE)
    string(REGEX MATCH "^([^=]+)=([^:]+):([0-9]+)$" matched "${entry}")
    set(folder "${CMAKE_MATCH_1}")
    set(entry_layer "${CMAKE_MATCH_2}")
    set(entry_height "${CMAKE_MATCH_3}")
    string(LENGTH "${folder}" length)
    if((relative STREQUAL folder OR relative MATCHES "^${folder}/") AND length GREATER best_length)
      set(best_length ${length})
      set(layer "${entry_layer}")
      set(height "${entry_height}")
    endif()
  endforeach()
  set(${out_layer} "${layer}" PARENT_SCOPE)
  set(${out_height} "${height}" PARENT_SCOPE)
endfunction()

# Empty when `from` may use `to`, otherwise the reason it may not.
function(vk_layer_verdict from_layer from_height to_layer to_height out_reason)
  set(reason "")
  if(NOT from_layer STREQUAL to_layer)
    if(to_height GREATER from_height)
      set(reason "${to_layer} is above ${from_layer}")
    elseif(to_height EQUAL from_height)
      set(reason "${to_layer} and ${from_layer} are peers of one height")
    endif()
  endif()
  set(${out_reason} "${reason}" PARENT_SCOPE)
endfunction()

# The headers of operating systems, by the name an include gives them, in
# lower case: POSIX's and Linux's, the desktop keyring's, and Windows'.
set(VK_OS_HEADER_PATTERN
  "^(sys|linux|asm|asm-generic|arpa|netinet|net|bits|mach|machine|libsecret)/")
string(APPEND VK_OS_HEADER_PATTERN "|^(unistd|fcntl|signal|pthread|dlfcn|poll|dirent|termios|pwd"
  "|grp|spawn|netdb|semaphore|sched|syslog|malloc|execinfo|ifaddrs|libgen|glob|fnmatch|wordexp"
  "|langinfo|link|elf|err|paths|resolv|shadow|ucontext|utime|aio|mqueue|strings|time|utmp"
  "|utmpx|sysexits|ftw|pty|mntent)\\.h$")
string(APPEND VK_OS_HEADER_PATTERN "|^(windows|winsock|winsock2|ws2tcpip|ws2def|ws2ipdef|mswsock"
  "|winbase|windef|winnt|winuser|winerror|winreg|wincrypt|wincred|winternl|winioctl|bcrypt"
  "|ncrypt|shlobj|shellapi|shlwapi|shtypes|objbase|combaseapi|ole2|oleauto|sddl|aclapi|accctrl"
  "|lmcons|io|direct|process|tlhelp32|psapi|userenv|knownfolders|iphlpapi|ntstatus|conio|share"
  "|afunix|processthreadsapi|synchapi|handleapi|fileapi|errhandlingapi|securitybaseapi"
  "|namedpipeapi|jobapi|jobapi2|libloaderapi|sysinfoapi|memoryapi|winsvc|dbghelp|winhttp"
  "|wininet|pathcch|shobjidl|versionhelpers|wtsapi32|dwmapi|commctrl|commdlg)\\.h$")
# Signal dispositions are the process's, whichever header sets them.
string(APPEND VK_OS_HEADER_PATTERN "|^csignal$")
set(VK_TOOLKIT_HEADER_PATTERN
  "^(gtk|gdk|gdk-pixbuf|gdkx|webkit2|webkit|javascriptcore|jsc|x11|libsoup|cairo|pango|atk)/")
string(APPEND VK_TOOLKIT_HEADER_PATTERN "|^(gtk|gdk|cairo|pango)\\.h$")
set(VK_GLIB_HEADER_PATTERN "^(glib|gio|gobject|gmodule)/|^(glib|gio|glib-object|gmodule)\\.h$")

# The names that tell one system, C library, standard library or processor
# from another: the compilers' predefined macros and the headers' own. Outside
# src/platform/ none of them may appear in the code (comments and strings
# aside), in a directive or anywhere else. The compiler's feature macros of an
# instruction set (__SSE2__), which pick a faster path with the same result,
# and the compiler's own (__GNUC__, __clang__) are not among them. The limits
# of long and wchar_t are: LONG_MAX == INT_MAX tells Windows from Linux.
set(VK_SWITCH_NAMES
  # Systems, and the feature macros that open a system's interfaces.
  "_WIN32|_WIN64|WIN32|WIN64|__WIN32__|__WIN64__|_WINDOWS|__WINDOWS__|__NT__|_WIN32_WINNT|WINVER"
  "|NTDDI_VERSION|__linux__|__linux|__gnu_linux__|__unix__|__unix|__APPLE__|__MACH__"
  "|TARGET_OS_[A-Z_]+|__MINGW32__|__MINGW64__|__MINGW64_VERSION_[A-Z]+|_MSC_VER|_MSC_FULL_VER"
  "|__CYGWIN__|__CYGWIN32__|__FreeBSD__|__NetBSD__|__OpenBSD__|__DragonFly__|__sun|__HAIKU__"
  "|__ANDROID__|__Fuchsia__|__EMSCRIPTEN__|__wasi__|__ELF__|_POSIX_VERSION|_POSIX_C_SOURCE"
  "|_POSIX_SOURCE|_XOPEN_SOURCE|_XOPEN_VERSION|_GNU_SOURCE|_DEFAULT_SOURCE|_BSD_SOURCE"
  "|_FILE_OFFSET_BITS|_TIME_BITS|_LARGEFILE64_SOURCE|__WIN32|__WIN64|WINNT|__WINNT|__WINNT__"
  "|_WIN32_IE|_MSVC_LANG|__SEH__|linux|unix|__sun__|__SVR4|__svr4__|_AIX|__hpux|__QNX__"
  "|__QNXNTO__|__VXWORKS__|__OS2__|__MSDOS__"
  # The C library's own name pasting, which builds any of these out of pieces.
  "|__CONCAT|__STRING|__XSTRING"
  # C libraries and standard libraries, by their platform settings.
  "|__GLIBC__|__GLIBC_MINOR__|__GLIBC_PREREQ|__GNU_LIBRARY__|__USE_[A-Z0-9_]+|__BIONIC__"
  "|__UCLIBC__|__NEWLIB__|__MUSL__|_UCRT|__MSVCRT__|__MSVCRT_VERSION__|__CRTDLL__"
  "|_GLIBCXX_HAVE_[A-Z0-9_]+|_GLIBCXX_USE_[A-Z0-9_]+|_GLIBCXX_HAS_GTHREADS|_GLIBCXX_HOSTED"
  "|_LIBCPP_HAS_[A-Z0-9_]+|__GTHREADS|_REENTRANT"
  # Processors, and the sizes and byte orders that follow from them.
  "|__x86_64__|__x86_64|__amd64__|__amd64|_M_X64|_M_AMD64|__i386__|__i386|__i486__|__i586__"
  "|__i686__|_M_IX86|_X86_|__X86__|__aarch64__|__arm64__|__arm64|_M_ARM64|_M_ARM64EC|_M_ARM"
  "|_M_ARMT|__arm__|__arm|__thumb__|__thumb2__|__ARM_ARCH[A-Za-z0-9_]*|__ARMEL__|__ARMEB__"
  "|__AARCH64EL__|__AARCH64EB__|__riscv[A-Za-z0-9_]*|__powerpc[A-Za-z0-9_]*|__ppc[A-Za-z0-9_]*"
  "|__PPC[A-Za-z0-9_]*|_ARCH_PPC[A-Za-z0-9_]*|_M_PPC|__s390x__|__s390__|__mips[A-Za-z0-9_]*"
  "|__loongarch[A-Za-z0-9_]*|__sparc[A-Za-z0-9_]*|__ia64[A-Za-z0-9_]*|_M_IA64|__hppa__"
  "|__alpha__|__m68k__|__sh__|__e2k__|__wasm[A-Za-z0-9_]*|__LP64__|_LP64|__ILP32__|_ILP32"
  "|__SIZEOF_POINTER__|__SIZEOF_LONG__|__SIZEOF_LONG_DOUBLE__|__SIZEOF_WCHAR_T__"
  "|__SIZEOF_SIZE_T__|__WCHAR_MAX__|__WCHAR_MIN__|__WCHAR_WIDTH__|__WCHAR_UNSIGNED__"
  "|__BYTE_ORDER__|__ORDER_LITTLE_ENDIAN__|__ORDER_BIG_ENDIAN__|__ORDER_PDP_ENDIAN__"
  "|__FLOAT_WORD_ORDER__|__LITTLE_ENDIAN__|__BIG_ENDIAN__|__BYTE_ORDER|__LITTLE_ENDIAN"
  "|__BIG_ENDIAN|__LONG_WIDTH__|__LONG_MAX__|__WCHAR_TYPE__|__WINT_[A-Z_]+__|__SIZEOF_WINT_T__"
  "|__WORDSIZE|LONG_BIT"
  # The limits of the types whose size is the system's: long, wchar_t, wint_t.
  "|LONG_MAX|LONG_MIN|ULONG_MAX|WCHAR_MAX|WCHAR_MIN|WINT_MAX|WINT_MIN"
  # Whether a header is there: a question about the system it is built on.
  "|__has_include|__has_include_next")
string(REPLACE ";" "" VK_SWITCH_NAMES "${VK_SWITCH_NAMES}")

# Sets `out_kind` to "system", "toolkit", "GLib" or "" for a header outside
# src/, given as an include names it ("sys/stat.h") or as the path the
# compiler found it at. A path is judged by its part after the last folder
# named "include" (by its file name when it has none), without the folders
# that no include names: a target's triplet, a package's versioned folder and
# the C++ library's own ("/usr/include/x86_64-linux-gnu/sys/stat.h" is
# "sys/stat.h", "/usr/include/gtk-3.0/gtk/gtk.h" is "gtk/gtk.h",
# "/usr/include/c++/12/csignal" is "csignal").
function(vk_header_kind header out_kind)
  string(TOLOWER "${header}" name)
  if(name MATCHES "/include/(.*)$")
    set(name "${CMAKE_MATCH_1}")
  elseif(name MATCHES "^/")
    get_filename_component(name "${name}" NAME)
  endif()
  while(name MATCHES "^([a-z0-9_]+-[a-z0-9_]+-[a-z0-9_]+|[^/]+-[0-9][0-9.]*|c\\+\\+|[0-9][0-9.]*)/(.+)$")
    set(name "${CMAKE_MATCH_2}")
  endwhile()
  set(kind "")
  if(name MATCHES "${VK_OS_HEADER_PATTERN}")
    set(kind "system")
  elseif(name MATCHES "${VK_TOOLKIT_HEADER_PATTERN}")
    set(kind "toolkit")
  elseif(name MATCHES "${VK_GLIB_HEADER_PATTERN}")
    set(kind "GLib")
  endif()
  set(${out_kind} "${kind}" PARENT_SCOPE)
endfunction()

# Empty when the file `from` (relative to src/) may include a header of
# `kind` (as vk_header_kind gives it), otherwise the reason it may not.
function(vk_header_verdict from kind out_reason)
  set(reason "")
  if(kind STREQUAL "system" AND NOT from MATCHES "^platform/")
    set(reason "a system header, outside src/platform/")
  elseif(kind STREQUAL "toolkit" AND NOT from MATCHES "^framework/gtk/")
    set(reason "a toolkit header, outside src/framework/gtk/")
  elseif(kind STREQUAL "GLib" AND NOT from MATCHES "^(platform|framework/gtk)/")
    set(reason "GLib's, outside src/platform/ and src/framework/gtk/")
  endif()
  set(${out_reason} "${reason}" PARENT_SCOPE)
endfunction()

# Empty when the file `from` may include the file `to` of src/ (both relative
# to src/), otherwise the reason it may not.
function(vk_source_include_verdict from to out_reason)
  set(reason "")
  vk_layer_of("${from}" from_layer from_height)
  vk_layer_of("${to}" to_layer to_height)
  if(to MATCHES "^platform/(posix|windows)/" AND NOT from MATCHES "^platform/")
    set(reason "a platform back end's header")
  elseif(NOT from_layer STREQUAL "" AND NOT to_layer STREQUAL "")
    vk_layer_verdict("${from_layer}" "${from_height}" "${to_layer}" "${to_height}" why)
    if(why)
      set(reason "${why}")
    endif()
  endif()
  set(${out_reason} "${reason}" PARENT_SCOPE)
endfunction()

# Sets `out_refusal` to the words that refuse the file `from` (relative to
# src/) its include of a header outside src/, `header` (as an include names
# it or as the path the compiler found it at) and shown as `shown`; empty
# when the include is allowed.
function(vk_outside_include_refusal from header shown out_refusal)
  vk_header_kind("${header}" kind)
  vk_header_verdict("${from}" "${kind}" reason)
  set(refusal "")
  if(reason)
    set(refusal "src/${from}: includes ${shown}, ${reason}")
  endif()
  set(${out_refusal} "${refusal}" PARENT_SCOPE)
endfunction()

# Sets `out_refusal` to the words that refuse the file `from` its include of
# the file `to` of src/ (both relative to src/), shown as `shown`; empty when
# the include is allowed. A refusal by height names both files' layers.
function(vk_source_include_refusal from to shown out_refusal)
  vk_source_include_verdict("${from}" "${to}" reason)
  set(refusal "")
  if(reason MATCHES "back end")
    set(refusal "src/${from}: includes ${shown}, ${reason}")
  elseif(reason)
    vk_layer_of("${from}" from_layer from_height)
    vk_layer_of("${to}" to_layer to_height)
    set(refusal "src/${from} (${from_layer}): includes ${shown} (${to_layer}): ${reason}")
  endif()
  set(${out_refusal} "${refusal}" PARENT_SCOPE)
endfunction()

# Sets `out_text` to a layer check's refusal: the headline `what`, the file
# of the rules broken (`rules`, from the checkout) and each of the list
# `failures` on a line of its own.
function(vk_layer_refusal_text what rules failures out_text)
  list(JOIN failures "\n  " text)
  set(${out_text} "Layer check: ${what} (${rules}):\n  ${text}" PARENT_SCOPE)
endfunction()

# The files of a folder of src/ that the text check reads: all of them but
# those of kinds no compiler reads (CMake files, scripts, data).
set(VK_LAYER_UNCHECKED_PATTERN
  "(^|/)CMakeLists\\.txt$|\\.(cmake|txt|md|js|mjs|json|html|css|svg|png|ico|sh|py)$")

# Sets `out_targets` to the libraries and programs declared under `src_dir`.
function(vk_targets_under src_dir out_targets)
  set(pending "${CMAKE_SOURCE_DIR}")
  set(targets "")
  while(pending)
    list(POP_FRONT pending directory)
    get_property(directory_targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${directory_targets})
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirectories})
  endwhile()
  set(under "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(directory ${target} SOURCE_DIR)
    string(FIND "${directory}/" "${src_dir}/" at)
    if(at EQUAL 0)
      list(APPEND under ${target})
    endif()
  endforeach()
  set(${out_targets} "${under}" PARENT_SCOPE)
endfunction()

# Every library and program declared under `src_dir` (a folder of the
# project) is in a layer and links
# no library of a layer it may not use; stops the configuration otherwise.
function(vk_check_layer_links src_dir)
  vk_targets_under("${src_dir}" targets)
  set(failures "")
  foreach(target IN LISTS targets)
    get_target_property(directory ${target} SOURCE_DIR)
    file(RELATIVE_PATH relative "${src_dir}" "${directory}")
    vk_layer_of("${relative}" layer height)
    if(layer STREQUAL "")
      list(APPEND failures "${target} (src/${relative}) is in no layer of cmake/layers.cmake")
      continue()
    endif()
    set_property(TARGET ${target} PROPERTY VK_LAYER "${layer}")
    set_property(TARGET ${target} PROPERTY VK_LAYER_HEIGHT "${height}")
  endforeach()

  foreach(target IN LISTS targets)
    get_target_property(layer ${target} VK_LAYER)
    if(NOT layer)
      continue()
    endif()
    get_target_property(height ${target} VK_LAYER_HEIGHT)
    set(linked "")
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(private_links ${target} LINK_LIBRARIES)
      if(private_links)
        list(APPEND linked ${private_links})
      endif()
    endif()
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    if(interface_links)
      list(APPEND linked ${interface_links})
    endif()
    foreach(item IN LISTS linked)
      # PRIVATE links of a static library reach its interface as $<LINK_ONLY:x>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(NOT TARGET "${item}")
        continue()
      endif()
      get_target_property(item_layer ${item} VK_LAYER)
      if(NOT item_layer)
        continue()
      endif()
      get_target_property(item_height ${item} VK_LAYER_HEIGHT)
      vk_layer_verdict("${layer}" "${height}" "${item_layer}" "${item_height}" reason)
      if(reason)
        list(APPEND failures "${target} (${layer}) links ${item} (${item_layer}): ${reason}")
      endif()
    endforeach()
  endforeach()

  if(failures)
    list(REMOVE_DUPLICATES failures)
    vk_layer_refusal_text("a link points to a layer it may not use" "cmake/layers.cmake"
      "${failures}" text)
    message(FATAL_ERROR "${text}")
  endif()
endfunction()

# Checks the layers of every file under `src_dir` as part of the build, in two
# steps:
#  - before anything compiles, the text of each folder (check_layer_includes.cmake):
#    one check per folder, run again only when a file of that folder (or the
#    rules) changed, and every library and program under `src_dir` is built
#    only after all of them pass;
#  - as each file of those libraries and programs compiles, what the compiler
#    included (checked_compile.sh runs the compile and
#    check_compiled_includes.cmake judges its header tree): a refused include
#    fails that compile and leaves no object behind, so the next build
#    compiles and judges it again. Every compile depends on the rules, so a
#    change to them judges everything afresh.
# Either way a refusal stops `cmake --build`, naming the file and the header
# or the switch. The compiled check needs a compiler that reports its header
# tree (-H: GCC and Clang); with another it is left out, saying so.
function(vk_check_layer_includes_in_build src_dir)
  set(script "${VK_LAYER_RULES_DIR}/check_layer_includes.cmake")
  set(rules "${VK_LAYER_RULES_DIR}/layers.cmake")
  get_filename_component(source_dir "${src_dir}" DIRECTORY)
  # The switch check reads each file through clang's lexer.
  find_program(VK_CLANG NAMES clang clang-14 clang-15 clang-16 clang-17 clang-18
    DOC "clang, whose lexer the layer check reads sources with")
  if(NOT VK_CLANG)
    message(FATAL_ERROR "The layer check needs clang (Debian: clang; scripts/setup installs it)")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${src_dir}" LIST_DIRECTORIES false
    "${src_dir}/*")
  list(FILTER files EXCLUDE REGEX "${VK_LAYER_UNCHECKED_PATTERN}")
  set(folders "")
  foreach(file IN LISTS files)
    get_filename_component(folder "${file}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "folder_${folder}" key)
    list(APPEND ${key} "${src_dir}/${file}")
    list(APPEND folders "${folder}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(stamps "")
  foreach(folder IN LISTS folders)
    string(MAKE_C_IDENTIFIER "folder_${folder}" key)
    set(stamp "${CMAKE_BINARY_DIR}/layer_check/${key}.stamp")
    add_custom_command(OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -DVK_SOURCE_DIR=${source_dir} -DVK_FOLDER=${folder}
        -DVK_CLANG=${VK_CLANG} -DVK_STAMP=${stamp} -P "${script}"
      DEPENDS ${${key}} "${script}" "${rules}"
      COMMENT "Checking the layers of src/${folder}"
      VERBATIM)
    list(APPEND stamps "${stamp}")
  endforeach()
  add_custom_target(vk_layer_includes DEPENDS ${stamps})

  set(launcher "${VK_LAYER_RULES_DIR}/checked_compile.sh")
  set(judge "${VK_LAYER_RULES_DIR}/check_compiled_includes.cmake")
  # The languages whose compiler reports its header tree; Clang also reports
  # the includes it skips as already read, so a second include of a header
  # is judged too.
  set(languages "")
  foreach(language C CXX)
    set(id "${CMAKE_${language}_COMPILER_ID}")
    if(id MATCHES "^(GNU|Clang)$")
      list(APPEND languages ${language})
      set(flags_${language} "")
      if(id STREQUAL "Clang")
        set(flags_${language} -fshow-skipped-includes)
      endif()
    elseif(id)
      message(STATUS "Layer check: the ${id} compiler reports no header tree, so what it "
        "includes is not checked (the text of every file still is)")
    endif()
  endforeach()
  vk_targets_under("${src_dir}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    add_dependencies(${target} vk_layer_includes)
    foreach(language IN LISTS languages)
      get_target_property(previous ${target} ${language}_COMPILER_LAUNCHER)
      if(NOT previous)
        set(previous "")
      endif()
      set_property(TARGET ${target} PROPERTY ${language}_COMPILER_LAUNCHER sh "${launcher}"
        "${CMAKE_COMMAND}" "${source_dir}" "${CMAKE_BINARY_DIR}" ${flags_${language}} -- ${previous})
    endforeach()
    # The sources of the target, so that a change to the rules compiles them
    # again and judges what they include under the new rules.
    get_target_property(target_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(paths "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${target_dir}")
      list(APPEND paths "${source}")
    endforeach()
    if(paths)
      set_property(SOURCE ${paths} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
        "${rules}" "${launcher}" "${judge}")
    endif()
  endforeach()
endfunction()
