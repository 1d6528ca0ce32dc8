# The layer checks of cmake/layers.cmake refuse what they must and accept what
# they may: each case builds a small tree of its own under VK_WORK_DIR and runs
# the link check (a configuration) or the include check on it.
#
#   cmake -DVK_SOURCE_DIR=<checkout> -DVK_WORK_DIR=<scratch> -DVK_MODE=links|includes -P ...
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
  # name | file=included header | expected refusal
  set(cases
    "sound|app/a.cpp=common/b.hpp,store/c.cpp=platform/d.hpp,platform/e.cpp=platform/posix/f.hpp|"
    "upward|common/a.hpp=app/b.hpp|src/common/a.hpp \\(common\\): includes \"app/b.hpp\" \\(app\\): app is above common"
    "peer|engine/a.cpp=spatial/b.hpp|src/engine/a.cpp \\(engine\\): includes \"spatial/b.hpp\" \\(spatial\\): spatial and engine are peers"
    "backend|app/a.cpp=platform/windows/b.hpp|src/app/a.cpp: includes \"platform/windows/b.hpp\", a platform back end's header")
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
      file(WRITE "${tree}/src/${file}" "#pragma once\n#include <vector>\n#include \"${included}\"\n")
    endforeach()
    expect_run("include ${name}" "${expect}" ${CMAKE_COMMAND} -DVK_SOURCE_DIR=${tree}
      -P "${VK_SOURCE_DIR}/cmake/check_layer_includes.cmake")
  endforeach()
else()
  message(FATAL_ERROR "VK_MODE must be links or includes")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
