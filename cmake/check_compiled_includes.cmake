# Judges what one compile included against the rules of cmake/layers.cmake:
# each edge of the compiler's header tree names a header a file of src/ (the
# includer) made the compiler read, itself or through headers that are
# neither of src/ nor the system's (a header of tools/, of another build
# folder). Refused are a header of src/ in a layer the includer may not use
# or of a platform back end outside src/platform/, and a system, toolkit or
# GLib header outside the folders that may include one. Edges that start at
# a system header are the system's own affair.
#
#   cmake -DVK_EDGES=<file> -DVK_REFUSALS=<file> -P check_compiled_includes.cmake
#
# VK_EDGES holds one edge a line, its fields separated by tabs: the
# includer's path below src/, the path of the file that included the header,
# the header's path below src/ (empty for a header outside the project's
# sources), its path, and the including file's path again when it is not the
# includer (else empty); paths with their links resolved. checked_compile.sh
# writes it. The refusals,
# one a line, go to VK_REFUSALS, which stays empty when every edge passes.
cmake_minimum_required(VERSION 3.25)
if(NOT VK_EDGES OR NOT VK_REFUSALS)
  message(FATAL_ERROR "usage: cmake -DVK_EDGES=<file> -DVK_REFUSALS=<file> -P check_compiled_includes.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

file(STRINGS "${VK_EDGES}" edges)
set(failures "")
set(judged "")
foreach(edge IN LISTS edges)
  # A header read twice from one includer is judged once.
  if(edge IN_LIST judged)
    continue()
  endif()
  list(APPEND judged "${edge}")
  string(REPLACE "\t" ";" fields "${edge}")
  list(GET fields 0 from)
  list(GET fields 2 to)
  list(GET fields 3 to_shown)
  set(via "")
  list(LENGTH fields count)
  if(count GREATER 4)
    list(GET fields 4 via)
  endif()
  if(to STREQUAL "")
    vk_outside_include_refusal("${from}" "${to_shown}" "${to_shown}" refusal)
  else()
    vk_source_include_refusal("${from}" "${to}" "src/${to}" refusal)
  endif()
  if(refusal AND via)
    string(APPEND refusal ", by way of ${via}")
  endif()
  if(refusal)
    list(APPEND failures "${refusal}")
  endif()
endforeach()

if(failures)
  list(REMOVE_DUPLICATES failures)
  vk_layer_refusal_text("the compiler read a header across the layers" "cmake/layers.cmake"
    "${failures}" text)
  file(WRITE "${VK_REFUSALS}" "${text}\n")
endif()
