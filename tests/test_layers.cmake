# The tests of a layer link only that layer and the layers it may use
# (cmake/layers.cmake), so that a change to a layer rebuilds and reruns only
# its own tests and those of the layers above it. A test program's layer is
# the layer of its folder below tests/ (tests/spatial/migration/ tests the
# migration); the folders of no layer (tools/, cmake/) and the targets
# outside tests/ are not checked. The libraries of tests/ (vk_test_support,
# the fixtures' static libraries) belong to no layer: what they link counts
# as linked by each test that links them. Stops the configuration otherwise.
#
# The crossings that remain, "program=library", each with its reason; a new
# one stops the configuration like any other.
set(VK_TEST_LAYER_CROSSINGS
  # The HTTPS server of the tests makes its certificate with the engine's
  # TLS identity; the update feed's versions are compared as the shell does.
  framework_updater_plugin_test=vk_engine
  framework_updater_plugin_test=vk_config
  # The real window's queries, admitted by the shell's access table.
  framework_gtk_window_query_test=vk_config
  framework_gtk_window_geometry_test=vk_config)

function(vk_check_test_layer_links tests_dir)
  vk_targets_under("${tests_dir}" targets)

  set(failures "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(directory ${target} SOURCE_DIR)
    file(RELATIVE_PATH relative "${tests_dir}" "${directory}")
    vk_layer_of("${relative}" layer height)
    if(layer STREQUAL "")
      continue()
    endif()
    get_target_property(reach ${target} LINK_LIBRARIES)
    set(seen "")
    while(reach)
      list(POP_FRONT reach item)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      string(REGEX REPLACE "^\\$<TARGET_NAME_IF_EXISTS:(.*)>$" "\\1" item "${item}")
      if(NOT TARGET "${item}" OR item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${item}")
      get_target_property(item_layer ${item} VK_LAYER)
      if(item_layer)
        get_target_property(item_height ${item} VK_LAYER_HEIGHT)
        vk_layer_verdict("${layer}" "${height}" "${item_layer}" "${item_height}" reason)
        if(reason AND NOT "${target}=${item}" IN_LIST VK_TEST_LAYER_CROSSINGS)
          list(APPEND failures
            "${target} (tests/${relative}, ${layer}) links ${item} (${item_layer}): ${reason}")
        endif()
        # What a layer's library links is its own check's (vk_check_layer_links).
        continue()
      endif()
      get_target_property(item_links ${item} INTERFACE_LINK_LIBRARIES)
      if(item_links)
        list(APPEND reach ${item_links})
      endif()
    endwhile()
  endforeach()

  if(failures)
    vk_layer_refusal_text("a test links a layer above the one it tests"
      "tests/test_layers.cmake" "${failures}" text)
    message(FATAL_ERROR "${text}")
  endif()
endfunction()
