# The floor-plan model: snapshot schema checks and the revision digests.
add_library(vk_spatial_model
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_validation.cpp)
target_include_directories(vk_spatial_model PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vk_spatial_model PUBLIC vk_common vk_json PRIVATE vk_warnings)
