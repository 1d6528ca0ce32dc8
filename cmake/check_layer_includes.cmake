# Refuses an include that points to a layer the including file may not use
# (cmake/layers.cmake), and an include of a platform back end's header from
# outside src/platform/. Run by scripts/test:
#
#   cmake -DVK_SOURCE_DIR=<checkout> -P cmake/check_layer_includes.cmake
#
# Exits non-zero, naming each file and line, when any include breaks a rule.
cmake_minimum_required(VERSION 3.25)
if(NOT VK_SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DVK_SOURCE_DIR=<checkout> -P check_layer_includes.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

set(src_dir "${VK_SOURCE_DIR}/src")
file(GLOB_RECURSE files RELATIVE "${src_dir}" LIST_DIRECTORIES false
  "${src_dir}/*.cpp" "${src_dir}/*.hpp" "${src_dir}/*.h" "${src_dir}/*.hpp.in")
set(failures "")
foreach(file IN LISTS files)
  vk_layer_of("${file}" layer height)
  if(layer STREQUAL "")
    list(APPEND failures "src/${file}: in no layer of cmake/layers.cmake")
    continue()
  endif()
  file(STRINGS "${src_dir}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
    # A name without a folder is the including file's neighbour.
    if(NOT included MATCHES "/")
      continue()
    endif()
    if(included MATCHES "^platform/(posix|windows)/" AND NOT file MATCHES "^platform/")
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
  message(FATAL_ERROR "Layer check: an include points to a layer it may not use "
    "(cmake/layers.cmake):\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "Layer check: the includes of ${count} files keep to their layers")
