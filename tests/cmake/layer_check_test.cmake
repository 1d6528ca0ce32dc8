# The layer checks of cmake/layers.cmake refuse what they must and accept what
# they may: each case builds a small tree of its own under VK_WORK_DIR and runs
# the link check (a configuration), the text check of the sources, or a build,
# which runs both checks of the sources and judges what the compiler included.
#
#   cmake -DVK_SOURCE_DIR=<checkout> -DVK_WORK_DIR=<scratch> -DVK_MODE=links|includes|build
#     [-DVK_C_COMPILER=<cc> -DVK_CXX_COMPILER=<c++>] -P ...
#
# The build's tree is compiled with VK_C_COMPILER and VK_CXX_COMPILER when
# given (the compilers of the build that runs the test), through ccache when
# there is one, as the project's own build is.
cmake_minimum_required(VERSION 3.25)
set(failures "")

# Runs `command`, which must succeed (expect "") or fail with output that
# matches `expect`.
function(expect_run name expect)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "")
    if(NOT status EQUAL 0)
      set(failures "${failures}\n${name}: refused a sound tree:\n${out}" PARENT_SCOPE)
    endif()
  elseif(status EQUAL 0)
    set(failures "${failures}\n${name}: accepted it (expected \"${expect}\")" PARENT_SCOPE)
  elseif(NOT out MATCHES "${expect}")
    set(failures "${failures}\n${name}: refused it without \"${expect}\":\n${out}" PARENT_SCOPE)
  endif()
endfunction()

if(VK_MODE STREQUAL "links")
  # name | library:folder pairs | links (from>to, PRIVATE) | expected refusal
  set(cases
    "sound|app_lib:app,common_lib:common,store_lib:store|app_lib>common_lib,store_lib>common_lib|"
    "upward|app_lib:app,common_lib:common|common_lib>app_lib|common_lib \\(common\\) links app_lib \\(app\\): app is above common"
    "peer|store_lib:store,framework_lib:framework|store_lib>framework_lib|store_lib \\(store\\) links framework_lib \\(framework\\): framework and store are peers"
    "unlayered|odd_lib:elsewhere|odd_lib>odd_lib|odd_lib \\(src/elsewhere\\) is in no layer")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 libraries)
    list(GET fields 2 links)
    list(LENGTH fields field_count)
    set(expect "")
    if(field_count GREATER 3)
      list(GET fields 3 expect)
    endif()
    set(tree "${VK_WORK_DIR}/links-${name}")
    file(REMOVE_RECURSE "${tree}")
    set(top "cmake_minimum_required(VERSION 3.25)\nproject(layer_fixture LANGUAGES C)\n")
    string(APPEND top "include(${VK_SOURCE_DIR}/cmake/layers.cmake)\n")
    string(REPLACE "," ";" libraries "${libraries}")
    foreach(library IN LISTS libraries)
      string(REPLACE ":" ";" parts "${library}")
      list(GET parts 0 target)
      list(GET parts 1 folder)
      file(WRITE "${tree}/src/${folder}/${target}.c" "int ${target}(void) { return 0; }\n")
      file(APPEND "${tree}/src/${folder}/CMakeLists.txt" "add_library(${target} STATIC ${target}.c)\n")
      string(APPEND top "add_subdirectory(src/${folder})\n")
    endforeach()
    string(REPLACE "," ";" links "${links}")
    foreach(link IN LISTS links)
      string(REPLACE ">" ";" parts "${link}")
      list(GET parts 0 from)
      list(GET parts 1 to)
      if(NOT from STREQUAL to)
        string(APPEND top "target_link_libraries(${from} PRIVATE ${to})\n")
      endif()
    endforeach()
    string(APPEND top "vk_check_layer_links(\${CMAKE_SOURCE_DIR}/src)\n")
    file(WRITE "${tree}/CMakeLists.txt" "${top}")
    expect_run("link ${name}" "${expect}" ${CMAKE_COMMAND} -S "${tree}" -B "${tree}/build")
  endforeach()
elseif(VK_MODE STREQUAL "includes")
  # name | file=included header (or <system header>, or #if line) | expected refusal
  set(cases
    "sound|app/a.cpp=common/b.hpp,store/c.cpp=platform/d.hpp,platform/e.cpp=platform/posix/f.hpp|"
    "upward|common/a.hpp=app/b.hpp|src/common/a.hpp \\(common\\): includes \"app/b.hpp\" \\(app\\): app is above common"
    "peer|engine/a.cpp=spatial/b.hpp|src/engine/a.cpp \\(engine\\): includes \"spatial/b.hpp\" \\(spatial\\): spatial and engine are peers"
    "backend|app/a.cpp=platform/windows/b.hpp|src/app/a.cpp: includes \"platform/windows/b.hpp\", a platform back end's header"
    "system headers in platform|platform/a.cpp=<unistd.h>,platform/posix/b.cpp=<sys/stat.h>,platform/windows/c.cpp=<Windows.h>,platform/d.hpp=#ifdef _WIN32,platform/posix/e.cpp=<libsecret/secret.h>|"
    "sound angle includes|common/a.hpp=<cstdint>,json/b.hpp=<emmintrin.h>,crypto/c.cpp=<openssl/evp.h>,common/d.hpp=#if defined(__SSE2__),framework/gtk/e.cpp=<gtk/gtk.h>,framework/gtk/f.cpp=<X11/Xlib.h>|"
    "unistd|framework/a.cpp=<unistd.h>|src/framework/a.cpp: includes <unistd.h>, a system header, outside src/platform/"
    "sys header|app/a.cpp=<sys/stat.h>|src/app/a.cpp: includes <sys/stat.h>, a system header, outside src/platform/"
    "windows header|whatsapp/a.cpp=<Windows.h>|src/whatsapp/a.cpp: includes <Windows.h>, a system header, outside src/platform/"
    "pthread in a header|config/a.hpp=<pthread.h>|src/config/a.hpp: includes <pthread.h>, a system header, outside src/platform/"
    "switch|framework/a.hpp=#ifdef _WIN32|src/framework/a.hpp:3: _WIN32, a switch on the system, outside src/platform/"
    "compound switch|common/a.cpp=#if defined(__linux__) && X|src/common/a.cpp:3: __linux__, a switch on the system"
    "switch in a file of any name|app/a.inc=#if defined(__GLIBC__)|src/app/a.inc:3: __GLIBC__, a switch on the system"
    "words in comments and strings|common/a.hpp=#if 1 /* _WIN32 */ // __linux__\nconst char* k = \"__x86_64__\"|"
    "toolkit outside its back end|framework/a.cpp=<webkit2/webkit2.h>|src/framework/a.cpp: includes <webkit2/webkit2.h>, a toolkit header, outside src/framework/gtk/"
    "os header in the toolkit back end|framework/gtk/a.cpp=<unistd.h>|src/framework/gtk/a.cpp: includes <unistd.h>, a system header")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 pairs)
    list(LENGTH fields field_count)
    set(expect "")
    if(field_count GREATER 2)
      list(GET fields 2 expect)
    endif()
    set(tree "${VK_WORK_DIR}/includes-${name}")
    file(REMOVE_RECURSE "${tree}")
    string(REPLACE "," ";" pairs "${pairs}")
    foreach(pair IN LISTS pairs)
      string(REPLACE "=" ";" parts "${pair}")
      list(GET parts 0 file)
      list(GET parts 1 included)
      if(included MATCHES "^#")
        set(line "${included}\n#endif")
      elseif(included MATCHES "^<")
        set(line "#include ${included}")
      else()
        set(line "#include \"${included}\"")
      endif()
      file(WRITE "${tree}/src/${file}" "#pragma once\n#include <vector>\n${line}\n")
    endforeach()
    expect_run("include ${name}" "${expect}" ${CMAKE_COMMAND} -DVK_SOURCE_DIR=${tree}
      -P "${VK_SOURCE_DIR}/cmake/check_layer_includes.cmake")
  endforeach()
  # The check run by hand from the checkout, with a relative path, checks
  # the whole tree (and so refuses what it finds).
  set(tree "${VK_WORK_DIR}/includes-relative")
  file(REMOVE_RECURSE "${tree}")
  file(WRITE "${tree}/src/common/a.hpp" "#include <unistd.h>\n")
  expect_run("include relative" "src/common/a.hpp: includes <unistd.h>" ${CMAKE_COMMAND} -E chdir
    "${tree}" ${CMAKE_COMMAND} -DVK_SOURCE_DIR=. -P "${VK_SOURCE_DIR}/cmake/check_layer_includes.cmake")
elseif(VK_MODE STREQUAL "build")
  # A sound tree builds; a file changed afterwards to include what its layer
  # may not stops the next build, and so does a new one, however the include
  # or the switch is spelt.
  find_program(ninja ninja)
  set(generator "")
  if(ninja)
    set(generator -G Ninja)
  endif()
  set(compilers "")
  foreach(language C CXX)
    if(VK_${language}_COMPILER)
      list(APPEND compilers -DCMAKE_${language}_COMPILER=${VK_${language}_COMPILER})
    endif()
  endforeach()
  set(tree "${VK_WORK_DIR}/build-tree")
  file(REMOVE_RECURSE "${tree}")
  file(WRITE "${tree}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(layer_fixture LANGUAGES C CXX)
find_program(ccache ccache)
if(ccache)
  set(CMAKE_C_COMPILER_LAUNCHER \${ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER \${ccache})
endif()
include(${VK_SOURCE_DIR}/cmake/layers.cmake)
add_subdirectory(src/common)
add_subdirectory(src/platform)
add_subdirectory(src/app)
vk_check_layer_links(\${CMAKE_SOURCE_DIR}/src)
vk_check_layer_includes_in_build(\${CMAKE_SOURCE_DIR}/src)
")
  # Each library compiles whatever C and C++ files its folder holds.
  foreach(folder common platform app)
    file(WRITE "${tree}/src/${folder}/CMakeLists.txt"
      "file(GLOB sources CONFIGURE_DEPENDS *.c *.cc)
add_library(${folder}_lib STATIC \${sources})
target_include_directories(${folder}_lib PUBLIC \${CMAKE_SOURCE_DIR}/src)
include(\${CMAKE_CURRENT_SOURCE_DIR}/options.cmake OPTIONAL)\n")
  endforeach()
  file(APPEND "${tree}/src/platform/CMakeLists.txt"
    "target_link_libraries(platform_lib PRIVATE common_lib)\n")
  # Headers that stand in for Windows', the toolkit's and GLib's, in the
  # folders their packages put them in.
  file(APPEND "${tree}/src/app/CMakeLists.txt"
    "target_link_libraries(app_lib PRIVATE common_lib platform_lib)
target_include_directories(app_lib SYSTEM PRIVATE \${CMAKE_SOURCE_DIR}/stand-in/include
  \${CMAKE_SOURCE_DIR}/stand-in/include/gtk-3.0 \${CMAKE_SOURCE_DIR}/stand-in/include/glib-2.0)\n")
  foreach(header windows.h gtk-3.0/gtk/gtk.h glib-2.0/glib.h)
    file(WRITE "${tree}/stand-in/include/${header}" "#pragma once\n")
  endforeach()
  file(WRITE "${tree}/src/common/common.h" "int common_value(void);\n")
  file(WRITE "${tree}/src/common/common.c" "#include \"common/common.h\"\nint common_value(void) { return 1; }\n")
  file(WRITE "${tree}/src/platform/posix/descriptor.h" "#include <unistd.h>\n")
  file(WRITE "${tree}/src/platform/platform.c" "#include \"platform/posix/descriptor.h\"\n#include \"../common/common.h\"\nint platform_value(void) { return common_value(); }\n")
  file(WRITE "${tree}/src/app/app.c" "#include \"common/common.h\"\nint app_value(void) { return common_value(); }\n")
  file(WRITE "${tree}/src/app/app.h" "#define APP_VALUE 1\n")
  expect_run("build configure" "" ${CMAKE_COMMAND} ${generator} ${compilers} -S "${tree}" -B "${tree}/build")
  expect_run("build sound" "" ${CMAKE_COMMAND} --build "${tree}/build")
  # Changed after the first build: only the check of its folder runs again.
  file(WRITE "${tree}/src/common/common.c" "#include \"app/app.h\"\nint common_value(void) { return 1; }\n")
  expect_run("build upward" "src/common/common.c \\(common\\): includes \"app/app.h\" \\(app\\): app is above common"
    ${CMAKE_COMMAND} --build "${tree}/build")
  file(WRITE "${tree}/src/common/common.c" "#include \"common/common.h\"\nint common_value(void) { return 1; }\n")
  expect_run("build repaired" "" ${CMAKE_COMMAND} --build "${tree}/build")
  # A file the first configuration never saw.
  file(WRITE "${tree}/src/app/clock.h" "#include <unistd.h>\n")
  expect_run("build system header" "src/app/clock.h: includes <unistd.h>, a system header, outside src/platform/"
    ${CMAKE_COMMAND} --build "${tree}/build")
  file(REMOVE "${tree}/src/app/clock.h")

  # Spellings that reach a header or a switch the text of an include line
  # does not show. Each case's files are added to the sound tree, must stop
  # the build with the refusal given, and are removed again. A file is named
  # below src/ (../ for one beside it); content "-> path" makes it a symbolic
  # link to path; a folder's options.cmake is read by its CMakeLists.txt;
  # <comma> stands for a comma.
  # name | file=content, ... | expected refusal
  set(upward "\\(common\\): includes src/app/app.h \\(app\\): app is above common")
  set(system "includes .*/unistd\\.h, a system header, outside src/platform/")
  set(switch "a switch on the system, outside src/platform/")
  set(cases
    "a path through the parent|common/bypass.c=#include \"../app/app.h\"|src/common/bypass.c ${upward}"
    "a path through a folder and back|common/bypass.c=#include \"common/../app/app.h\"|src/common/bypass.c ${upward}"
    "a macro naming a header of a higher layer|common/bypass.c=#define H \"app/app.h\"\n#include H|src/common/bypass.c ${upward}"
    "a macro naming a system header|app/bypass.c=#define H <unistd.h>\n#include H|src/app/bypass.c: ${system}"
    "a digraph|app/bypass.c=%:include <unistd.h>|src/app/bypass.c: ${system}"
    "a continued line|app/bypass.c=#inc\\\nlude <unistd.h>|src/app/bypass.c: ${system}"
    "a header that includes it|app/bypass.c=#include \"common/bypass.h\",common/bypass.h=#include \"../app/app.h\"|src/common/bypass.h ${upward}"
    "an .inc file|common/bypass.c=#include \"bypass.inc\",common/bypass.inc=#include \"../app/app.h\"|src/common/bypass.inc ${upward}"
    "a .cc file|common/bypass.cc=#include \"../app/app.h\"|src/common/bypass.cc ${upward}"
    "a back end's header through the parent|app/bypass.c=#include \"../platform/posix/descriptor.h\"|src/app/bypass.c: includes src/platform/posix/descriptor.h, a platform back end's header"
    "a Windows header by a macro|app/bypass.c=#define H <windows.h>\n#include H|src/app/bypass.c: includes .*/windows\\.h, a system header"
    "a toolkit header by a macro|app/bypass.c=#define H <gtk/gtk.h>\n#include H|src/app/bypass.c: includes .*/gtk/gtk\\.h, a toolkit header, outside src/framework/gtk/"
    "GLib by a macro|app/bypass.c=#define H <glib.h>\n#include H|src/app/bypass.c: includes .*/glib\\.h, GLib's, outside src/platform/ and src/framework/gtk/"
    "__gnu_linux__|common/bypass.h=#if defined(__gnu_linux__)\n#endif|src/common/bypass.h:1: __gnu_linux__, ${switch}"
    "__GLIBC__|common/bypass.h=#ifdef __GLIBC__\n#endif|src/common/bypass.h:1: __GLIBC__, ${switch}"
    "__has_include|common/bypass.h=#if __has_include(<unistd.h>)\n#endif|src/common/bypass.h:1: __has_include, ${switch}"
    "__x86_64__|app/bypass.c=#if __x86_64__\n#endif|src/app/bypass.c:1: __x86_64__, ${switch}"
    "_M_X64|app/bypass.c=#ifdef _M_X64\n#endif|src/app/bypass.c:1: _M_X64, ${switch}"
    "__aarch64__|app/bypass.c=#ifndef __aarch64__\n#endif|src/app/bypass.c:1: __aarch64__, ${switch}"
    "a standard library's platform macro|common/bypass.h=#if defined(_GLIBCXX_HAVE_PLATFORM_WAIT)\n#endif|src/common/bypass.h:1: _GLIBCXX_HAVE_PLATFORM_WAIT, ${switch}"
    "a switch on a continued line|common/bypass.h=#if defined(_WI\\\nN32)\n#endif|src/common/bypass.h:1: _WIN32, ${switch}"
    "a switch after a digraph|common/bypass.h=%:ifdef __linux__\n%:endif|src/common/bypass.h:1: __linux__, ${switch}"
    "a switch in a macro's definition|common/bypass.h=#define LINUX __linux__|src/common/bypass.h:1: __linux__, ${switch}"
    "a name pasted together|common/bypass.h=#define PASTE(a) a##ux__\n#if PASTE(__lin)\n#endif|src/common/bypass.h:1: ## pastes names together"
    "a switch in an .inc file|common/bypass.inc=#ifdef _WIN32\n#endif|src/common/bypass.inc:1: _WIN32, ${switch}"
    "a forced include|common/options.cmake=target_compile_options(common_lib PRIVATE -include \${CMAKE_SOURCE_DIR}/src/app/app.h)|common\\.c forces a header in \\( -include"
    "a forced include by a preprocessor option|common/options.cmake=target_compile_options(common_lib PRIVATE -Wp<comma>-imacros<comma>\${CMAKE_SOURCE_DIR}/src/app/app.h)|forces a header in \\( -Wp<comma>-imacros"
    "a precompiled header|common/options.cmake=target_precompile_headers(common_lib PRIVATE \${CMAKE_SOURCE_DIR}/src/app/app.h)|forces a header in \\( -include"
    "a link to a header of a higher layer|common/bypass.c=#include \"common/app_link.h\",common/app_link.h=-> ../app/app.h|src/common/app_link.h: a symbolic link \\(to ../app/app.h\\)"
    "a link to a folder of a higher layer|common/bypass.c=#include \"common/app_folder/app.h\",common/app_folder=-> ../app|src/common/app_folder: a symbolic link"
    "a link outside src/ to a header of src/|common/bypass.c=#include \"../../tools/app_link.h\",../tools/app_link.h=-> ../src/app/app.h|src/common/bypass.c ${upward}"
    "a header of tools/ that includes upward|common/bypass.c=#include \"../../tools/upward.h\",../tools/upward.h=#include \"app/app.h\"|src/common/bypass.c ${upward}, by way of .*/tools/upward\\.h"
    "a header of another build folder, two deep|common/bypass.c=#include \"../../build-other/a.h\",../build-other/a.h=#include \"b.h\",../build-other/b.h=#include \"../src/app/app.h\"|src/common/bypass.c ${upward}, by way of .*/build-other/b\\.h"
    "a system header through tools/|app/bypass.c=#include \"../../tools/clock.h\",../tools/clock.h=#include <unistd.h>|src/app/bypass.c: ${system}, by way of .*/tools/clock\\.h"
    "__LONG_WIDTH__|common/bypass.h=#if __LONG_WIDTH__ == 32\n#define NARROW 1\n#endif|src/common/bypass.h:1: __LONG_WIDTH__, ${switch}"
    "WCHAR_MAX|common/bypass.c=#include <wchar.h>\n#if WCHAR_MAX < 0x10000\n#define NARROW 1\n#endif|src/common/bypass.c:2: WCHAR_MAX, ${switch}"
    "LONG_MAX against INT_MAX|common/bypass.c=#include <limits.h>\n#if LONG_MAX == INT_MAX\n#define NARROW 1\n#endif|src/common/bypass.c:2: LONG_MAX, ${switch}"
    "glibc's name pasting|common/bypass.c=#include <stdio.h>\n#if __CONCAT(__lin<comma> ux__)\n#define ON_LINUX 1\n#endif|src/common/bypass.c:2: __CONCAT, ${switch}"
    "__SEH__|app/bypass.c=#ifdef __SEH__\n#define ON_WINDOWS 1\n#endif|src/app/bypass.c:1: __SEH__, ${switch}"
    "__sun__|app/bypass.c=#ifdef __sun__\n#define ON_SOLARIS 1\n#endif|src/app/bypass.c:1: __sun__, ${switch}"
    "linux|app/bypass.c=#if linux\n#define ON_LINUX 1\n#endif|src/app/bypass.c:1: linux, ${switch}")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 name)
    list(GET fields 1 pairs)
    list(GET fields 2 expect)
    string(REPLACE "," ";" pairs "${pairs}")
    string(REPLACE "<comma>" "," expect "${expect}")
    set(written "")
    set(configured "")
    foreach(pair IN LISTS pairs)
      string(FIND "${pair}" "=" at)
      string(SUBSTRING "${pair}" 0 ${at} file)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${pair}" ${at} -1 content)
      string(REPLACE "<comma>" "," content "${content}")
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${tree}/src" NORMALIZE OUTPUT_VARIABLE path)
      get_filename_component(folder "${path}" DIRECTORY)
      file(MAKE_DIRECTORY "${folder}")
      if(content MATCHES "^-> (.*)$")
        file(CREATE_LINK "${CMAKE_MATCH_1}" "${path}" SYMBOLIC)
      else()
        file(WRITE "${path}" "${content}\n")
      endif()
      list(APPEND written "${path}")
      # A folder's options are read when CMake configures it again.
      if(file MATCHES "options\\.cmake$")
        list(APPEND configured "${folder}/CMakeLists.txt")
      endif()
    endforeach()
    if(configured)
      file(TOUCH ${configured})
    endif()
    expect_run("build bypass: ${name}" "${expect}" ${CMAKE_COMMAND} --build "${tree}/build")
    file(REMOVE ${written})
    if(configured)
      file(TOUCH ${configured})
    endif()
  endforeach()
  # A refused compile leaves no object behind, whichever generator built it,
  # and the next build refuses it again.
  file(WRITE "${tree}/src/common/bypass.c" "#include \"../app/app.h\"\n")
  foreach(attempt first second)
    expect_run("build bypass, ${attempt} attempt" "src/common/bypass.c ${upward}"
      ${CMAKE_COMMAND} --build "${tree}/build")
    if(EXISTS "${tree}/build/src/common/CMakeFiles/common_lib.dir/bypass.c.o")
      string(APPEND failures "\nbuild bypass, ${attempt} attempt: the refused object is there")
    endif()
  endforeach()
  file(REMOVE "${tree}/src/common/bypass.c")
  expect_run("build sound again" "" ${CMAKE_COMMAND} --build "${tree}/build")
else()
  message(FATAL_ERROR "VK_MODE must be links, includes or build")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
