# Refuses, in the files under src/, what crosses the layers of
# cmake/layers.cmake, by their text:
#  - an `#include` line that names a header of a layer the including file
#    may not use, a platform back end's header (platform/posix/,
#    platform/windows/) outside src/platform/, an operating system's header
#    (<unistd.h>, <sys/...>, <windows.h>, ...) outside src/platform/, a window
#    toolkit's header (GTK, GDK, WebKit, X11, libsoup) outside the GTK back
#    end, src/framework/gtk/, or GLib's outside it and src/platform/;
#  - outside src/platform/, a switch on the system: any of the names of
#    VK_SWITCH_NAMES (_WIN32, __linux__, __GLIBC__, __x86_64__,
#    __has_include, ...) among the file's tokens, in a directive or not, and
#    any token pasting (##), which could build such a name out of pieces.
#    The tokens are clang's raw lexer's (clang -cc1 -dump-raw-tokens): it
#    skips comments and string literals, joins continued lines and reads
#    digraphs as the compiler does, without preprocessing;
#  - a symbolic link, to a file or a folder: a file's layer is its place
#    below src/, which a link would lend to a file of another layer.
# Every file is read but those of kinds no compiler reads (CMake files,
# scripts, data: VK_LAYER_UNCHECKED_PATTERN), whatever its extension. An
# include spelt another way (a macro, "..", a digraph, a continued line) is
# judged as the build compiles it, by what the compiler read
# (checked_compile.sh); this check also covers the headers no compile reads.
#
# The build runs it on each folder of src/ before compiling anything
# (vk_check_layer_includes_in_build, cmake/layers.cmake); by hand, on the
# whole tree:
#
#   cmake -DVK_SOURCE_DIR=<checkout> -P cmake/check_layer_includes.cmake
#
# VK_FOLDER=<folder under src/> checks only the files directly in it;
# VK_CLANG=<clang> names the lexer (found on the PATH otherwise);
# VK_STAMP=<file> is touched when the check passes. Exits non-zero, naming
# each file and line, when anything breaks a rule. The lexer's dump of the
# tokens (tens of MB) goes beside VK_STAMP, or else to TMPDIR, and is removed
# at the end; an interrupted run cannot remove it, so scripts/test gives the
# check a temporary folder of its own, which it removes however it ends.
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
if(DEFINED VK_FOLDER)
  # Folders too, so that a link to a folder is seen; real folders have checks
  # of their own.
  file(GLOB entries RELATIVE "${src_dir}" LIST_DIRECTORIES true "${src_dir}/${VK_FOLDER}/*")
  set(files "")
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK "${src_dir}/${entry}" OR NOT IS_DIRECTORY "${src_dir}/${entry}")
      list(APPEND files "${entry}")
    endif()
  endforeach()
else()
  file(GLOB_RECURSE files RELATIVE "${src_dir}" LIST_DIRECTORIES false "${src_dir}/*")
  if(NOT files)
    message(FATAL_ERROR "Layer check: no sources under ${src_dir}")
  endif()
endif()
list(FILTER files EXCLUDE REGEX "${VK_LAYER_UNCHECKED_PATTERN}")
if(NOT VK_CLANG)
  find_program(VK_CLANG NAMES clang clang-14 clang-15 clang-16 clang-17 clang-18)
  if(NOT VK_CLANG)
    message(FATAL_ERROR "Layer check: needs clang's lexer (Debian: clang; scripts/setup installs it)")
  endif()
endif()

set(failures "")
set(lexed "")
foreach(file IN LISTS files)
  vk_layer_of("${file}" layer height)
  if(layer STREQUAL "")
    list(APPEND failures "src/${file}: in no layer of cmake/layers.cmake")
    continue()
  endif()
  # A file's layer is its place; a link's place says nothing of what it holds.
  if(IS_SYMLINK "${src_dir}/${file}")
    file(READ_SYMLINK "${src_dir}/${file}" target)
    list(APPEND failures
      "src/${file}: a symbolic link (to ${target}), judged by its place, not its target's: put the file there itself")
    continue()
  endif()
  if(NOT file MATCHES "^platform/")
    list(APPEND lexed "${src_dir}/${file}")
  endif()

  file(STRINGS "${src_dir}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
      set(included "${CMAKE_MATCH_1}")
      vk_outside_include_refusal("${file}" "${included}" "<${included}>" refusal)
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      set(included "${CMAKE_MATCH_1}")
      # A name without a folder is the including file's neighbour.
      if(NOT included MATCHES "/")
        continue()
      endif()
      vk_source_include_refusal("${file}" "${included}" "\"${included}\"" refusal)
    else()
      continue()
    endif()
    if(refusal)
      list(APPEND failures "${refusal}")
    endif()
  endforeach()
endforeach()

# The switches: one run of the lexer over every file outside src/platform/,
# and only when it finds something, one run per file to say where.
if(VK_STAMP)
  set(tokens "${VK_STAMP}.tokens")
else()
  set(scratch "$ENV{TMPDIR}")
  if(NOT scratch)
    set(scratch "/tmp")
  endif()
  string(RANDOM LENGTH 12 suffix)
  set(tokens "${scratch}/vk-layer-tokens-${suffix}")
endif()
set(switch_token "^(raw_identifier '(${VK_SWITCH_NAMES})'|hashhash )")
function(lex out_found)
  execute_process(COMMAND "${VK_CLANG}" -cc1 -x c++ -std=c++20 -dump-raw-tokens ${ARGN}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_FILE "${tokens}")
  if(NOT status EQUAL 0)
    file(READ "${tokens}" text)
    file(REMOVE "${tokens}")
    message(FATAL_ERROR "Layer check: clang's lexer failed on ${ARGN}:\n${text}")
  endif()
  file(STRINGS "${tokens}" found REGEX "${switch_token}")
  set(${out_found} "${found}" PARENT_SCOPE)
endfunction()
if(lexed)
  lex(found ${lexed})
  if(found)
    foreach(path IN LISTS lexed)
      lex(found "${path}")
      if(NOT found)
        continue()
      endif()
      file(RELATIVE_PATH file "${src_dir}" "${path}")
      # A token's location follows its spelling, after the line breaks of a
      # continued line.
      file(STRINGS "${tokens}" dump REGEX "^(raw_identifier '|hashhash )|Loc=<")
      set(pending "")
      foreach(token IN LISTS dump)
        if(token MATCHES "${switch_token}")
          if(CMAKE_MATCH_2)
            set(pending "${CMAKE_MATCH_2}, a switch on the system, outside src/platform/")
          else()
            set(pending "## pastes names together, which no check could read, outside src/platform/")
          endif()
        endif()
        if(pending AND token MATCHES "Loc=<.*:([0-9]+):[0-9]+>")
          list(APPEND failures "src/${file}:${CMAKE_MATCH_1}: ${pending}")
          set(pending "")
        endif()
      endforeach()
    endforeach()
  endif()
  file(REMOVE "${tokens}")
endif()

if(failures)
  vk_layer_refusal_text("an include or a switch crosses the layers" "cmake/layers.cmake"
    "${failures}" text)
  message(FATAL_ERROR "${text}")
endif()
if(VK_STAMP)
  file(TOUCH "${VK_STAMP}")
endif()
list(LENGTH files count)
if(NOT DEFINED VK_FOLDER)
  message(STATUS "Layer check: the includes and tokens of ${count} files keep to their layers")
endif()
