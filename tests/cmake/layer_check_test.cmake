# The layer checks of cmake/layers.cmake refuse what they must and accept what
# they may: each case builds a small tree of its own under VK_WORK_DIR and runs
# the link check (a configuration), the include check, or a build that runs the
# include check itself.
#
#   cmake -DVK_SOURCE_DIR=<checkout> -DVK_WORK_DIR=<scratch> -DVK_MODE=links|includes|build -P ...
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
    "switch|framework/a.hpp=#ifdef _WIN32|src/framework/a.hpp: \"#ifdef _WIN32\": a switch on the system, outside src/platform/"
    "compound switch|common/a.cpp=#if defined(__linux__) && X|src/common/a.cpp: \"#if defined\\(__linux__\\) && X\": a switch on the system"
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
  # may not stops the next build before it compiles, and so does a new one.
  find_program(ninja ninja)
  set(generator "")
  if(ninja)
    set(generator -G Ninja)
  endif()
  set(tree "${VK_WORK_DIR}/build-tree")
  file(REMOVE_RECURSE "${tree}")
  file(WRITE "${tree}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(layer_fixture LANGUAGES C)
include(${VK_SOURCE_DIR}/cmake/layers.cmake)
add_subdirectory(src/common)
add_subdirectory(src/app)
vk_check_layer_links(\${CMAKE_SOURCE_DIR}/src)
vk_check_layer_includes_in_build(\${CMAKE_SOURCE_DIR}/src)
")
  file(WRITE "${tree}/src/common/CMakeLists.txt" "add_library(common_lib STATIC common.c)
target_include_directories(common_lib PUBLIC \${CMAKE_SOURCE_DIR}/src)\n")
  file(WRITE "${tree}/src/common/common.h" "int common_value(void);\n")
  file(WRITE "${tree}/src/common/common.c" "#include \"common/common.h\"\nint common_value(void) { return 1; }\n")
  file(WRITE "${tree}/src/app/CMakeLists.txt" "add_library(app_lib STATIC app.c)
target_include_directories(app_lib PUBLIC \${CMAKE_SOURCE_DIR}/src)
target_link_libraries(app_lib PRIVATE common_lib)\n")
  file(WRITE "${tree}/src/app/app.c" "#include \"common/common.h\"\nint app_value(void) { return common_value(); }\n")
  expect_run("build configure" "" ${CMAKE_COMMAND} ${generator} -S "${tree}" -B "${tree}/build")
  expect_run("build sound" "" ${CMAKE_COMMAND} --build "${tree}/build")
  # Changed after the first build: only the check of its folder runs again.
  file(WRITE "${tree}/src/common/common.c" "#include \"app/app.h\"\nint common_value(void) { return 1; }\n")
  file(WRITE "${tree}/src/app/app.h" "int app_value(void);\n")
  expect_run("build upward" "src/common/common.c \\(common\\): includes \"app/app.h\" \\(app\\): app is above common"
    ${CMAKE_COMMAND} --build "${tree}/build")
  file(WRITE "${tree}/src/common/common.c" "#include \"common/common.h\"\nint common_value(void) { return 1; }\n")
  expect_run("build repaired" "" ${CMAKE_COMMAND} --build "${tree}/build")
  # A file the first configuration never saw.
  file(WRITE "${tree}/src/app/clock.h" "#include <unistd.h>\n")
  expect_run("build system header" "src/app/clock.h: includes <unistd.h>, a system header, outside src/platform/"
    ${CMAKE_COMMAND} --build "${tree}/build")
else()
  message(FATAL_ERROR "VK_MODE must be links, includes or build")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
