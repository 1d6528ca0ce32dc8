# The test programs' layer check (tests/test_layers.cmake) refuses what it
# must and accepts what it may: each case configures a small tree of its own
# under VK_WORK_DIR, with an application and a spatial library in src/ and
# one test program.
#
#   cmake -DVK_SOURCE_DIR=<checkout> -DVK_WORK_DIR=<scratch> -P ...
cmake_minimum_required(VERSION 3.25)
set(failures "")

# name | the program's folder below tests/ | what it links | what the tests'
# support library links | expected refusal ("" to be accepted)
set(cases
  "sound|spatial|spatial_lib support||"
  "upward|spatial|app_lib||probe \\(tests/spatial, spatial\\) links app_lib \\(app\\): app is above spatial"
  "through_support|spatial|support|app_lib|probe \\(tests/spatial, spatial\\) links app_lib \\(app\\)"
  "unlayered_folder|tools|app_lib||")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 folder)
  list(GET fields 2 links)
  list(GET fields 3 support_links)
  list(GET fields 4 expect)
  set(tree "${VK_WORK_DIR}/tests-${name}")
  file(REMOVE_RECURSE "${tree}")
  foreach(library app spatial)
    file(WRITE "${tree}/src/${library}/${library}_lib.c" "int ${library}_lib(void) { return 0; }\n")
    file(WRITE "${tree}/src/${library}/CMakeLists.txt"
      "add_library(${library}_lib STATIC ${library}_lib.c)\n")
  endforeach()
  file(WRITE "${tree}/tests/${folder}/probe.c" "int main(void) { return 0; }\n")
  file(WRITE "${tree}/tests/${folder}/CMakeLists.txt"
    "add_executable(probe probe.c)\ntarget_link_libraries(probe PRIVATE ${links})\n")
  file(WRITE "${tree}/tests/CMakeLists.txt"
    "include(${VK_SOURCE_DIR}/tests/test_layers.cmake)\n"
    "add_library(support INTERFACE)\n"
    "target_link_libraries(support INTERFACE ${support_links})\n"
    "add_subdirectory(${folder})\n"
    "vk_check_test_layer_links(\${CMAKE_CURRENT_SOURCE_DIR})\n")
  file(WRITE "${tree}/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\nproject(test_layer_fixture LANGUAGES C)\n"
    "include(${VK_SOURCE_DIR}/cmake/layers.cmake)\n"
    "add_subdirectory(src/app)\nadd_subdirectory(src/spatial)\n"
    "vk_check_layer_links(\${CMAKE_SOURCE_DIR}/src)\nadd_subdirectory(tests)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${tree}" -B "${tree}/build"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND failures "\n${name}: refused a sound tree:\n${out}")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "\n${name}: accepted it (expected \"${expect}\")")
  elseif(NOT out MATCHES "${expect}")
    string(APPEND failures "\n${name}: refused it without \"${expect}\":\n${out}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "test layer check:${failures}")
endif()
