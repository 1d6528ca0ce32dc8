# What scripts/test --quick compares with its last green run, for each CTest
# label: the test program, the programs it starts, the files it reads and the
# CMake file that declares its tests. A label whose items are all older than
# the last green run is not run. build/test_depends.txt holds the list, one
# "label<TAB>path" a line; scripts/select-tests adds what the listed sources
# and scripts name in turn (the peers a test's source starts, the modules a
# peer imports).
#
#   vk_test_depends(<label> <target | file or folder of the checkout>...)
#
# A target stands for its file, for its sources in tests/, and for the
# targets it depends on (add_dependencies), since a test starts the programs
# it builds first. A relative path is relative to the checkout; a folder
# stands for every file in it. The CMake file of every folder that calls
# vk_test_depends is on the list of each label its tests carry (add_test with
# LABELS), so a changed table of cases reruns its tests.
function(vk_test_depends label)
  set_property(GLOBAL APPEND PROPERTY VK_TEST_LABELS ${label})
  set_property(GLOBAL APPEND PROPERTY VK_TEST_DEPENDS_${label} ${ARGN})
  get_property(walked DIRECTORY PROPERTY VK_TEST_DEPENDS_WALKED)
  if(NOT walked)
    set_property(DIRECTORY PROPERTY VK_TEST_DEPENDS_WALKED TRUE)
    cmake_language(DEFER CALL vk_test_depends_on_declaring_file)
  endif()
endfunction()

# At the end of a folder: its CMake file joins the list of each label its
# tests carry. (get_test_property reads only the current folder's tests.)
function(vk_test_depends_on_declaring_file)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      continue()
    endif()
    foreach(label IN LISTS labels)
      set_property(GLOBAL APPEND PROPERTY VK_TEST_DEPENDS_${label}
        "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt")
    endforeach()
  endforeach()
endfunction()

# Writes build/test_depends.txt once every test is declared: call it deferred
# at the end of the top folder. scripts/test refuses a test that carries no
# label listed there.
function(vk_write_test_depends)
  get_property(labels GLOBAL PROPERTY VK_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  set(tests_dir "${CMAKE_SOURCE_DIR}/tests/")
  set(lines "")
  foreach(label IN LISTS labels)
    get_property(pending GLOBAL PROPERTY VK_TEST_DEPENDS_${label})
    set(seen "")
    while(pending)
      list(POP_FRONT pending item)
      if(item IN_LIST seen)
        continue()
      endif()
      list(APPEND seen "${item}")
      if(TARGET ${item})
        get_target_property(type ${item} TYPE)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
          string(APPEND lines "${label}\t$<TARGET_FILE:${item}>\n")
        endif()
        # The sources of the tests' own programs, for what they name.
        get_target_property(source_dir ${item} SOURCE_DIR)
        get_target_property(sources ${item} SOURCES)
        string(FIND "${source_dir}/" "${tests_dir}" at)
        if(sources AND at EQUAL 0)
          foreach(source IN LISTS sources)
            if(source MATCHES "^\\$<")
              continue()
            endif()
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE
              OUTPUT_VARIABLE path)
            string(FIND "${path}" "${tests_dir}" at)
            if(at EQUAL 0 AND EXISTS "${path}")
              string(APPEND lines "${label}\t${path}\n")
            endif()
          endforeach()
        endif()
        get_target_property(started ${item} MANUALLY_ADDED_DEPENDENCIES)
        if(started)
          list(APPEND pending ${started})
        endif()
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH item BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" NORMALIZE
        OUTPUT_VARIABLE path)
      if(NOT IS_ABSOLUTE "${item}" AND NOT EXISTS "${path}")
        message(FATAL_ERROR "vk_test_depends(${label}): no target or file ${item}")
      endif()
      string(APPEND lines "${label}\t${path}\n")
    endwhile()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test_depends.txt CONTENT "${lines}")
endfunction()
