# The layers of src/, from the ground up. A library's layer is the layer of
# the folder it is declared in; the longest folder prefix below src/ wins
# (spatial/migration is its own layer, spatial/ another). Each entry is
# "folder=layer:height".
#
# Rules, checked for links at configure time (vk_check_layer_links) and for
# includes by the build before it compiles anything
# (vk_check_layer_includes_in_build, running cmake/check_layer_includes.cmake):
#  - a layer may use its own layer and any layer of a smaller height;
#  - layers of the same height are peers and may not use each other;
#  - platform/posix/ and platform/windows/ are the platform's back ends:
#    nothing outside src/platform/ includes their headers;
#  - the operating system is reached only through src/platform/: no other
#    file includes a system header or switches on the system (_WIN32, ...);
#  - the window toolkit's headers only in the GTK back end, src/framework/gtk/.
# Test programs are held to the layer of their folder below tests/ by
# tests/test_layers.cmake; benchmarks, fuzzing entries, tools and third-party
# targets are not layered: they may use any layer.
# The folder of this file and of the include check beside it.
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
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "Layer check: a link points to a layer it may not use "
      "(cmake/layers.cmake):\n  ${text}")
  endif()
endfunction()

# Checks the includes and switches of every source under `src_dir` as part of
# the build (cmake/check_layer_includes.cmake): one check per folder, run
# again only when a file of that folder (or the rules) changed, and every
# library and program under `src_dir` is built only after all of them pass,
# so a failed check stops `cmake --build` before anything compiles.
function(vk_check_layer_includes_in_build src_dir)
  set(script "${VK_LAYER_RULES_DIR}/check_layer_includes.cmake")
  get_filename_component(source_dir "${src_dir}" DIRECTORY)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${src_dir}" LIST_DIRECTORIES false
    "${src_dir}/*.cpp" "${src_dir}/*.hpp" "${src_dir}/*.h" "${src_dir}/*.c" "${src_dir}/*.hpp.in")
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
        -DVK_STAMP=${stamp} -P "${script}"
      DEPENDS ${${key}} "${script}" "${VK_LAYER_RULES_DIR}/layers.cmake"
      COMMENT "Checking the layers of src/${folder}"
      VERBATIM)
    list(APPEND stamps "${stamp}")
  endforeach()
  add_custom_target(vk_layer_includes DEPENDS ${stamps})
  vk_targets_under("${src_dir}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(${target} vk_layer_includes)
    endif()
  endforeach()
endfunction()
