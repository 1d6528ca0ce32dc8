# The key hierarchy: derivation, labels and project-key envelopes. Kept a
# target of its own so that the spatial repository and the legacy migration
# share one implementation of every key and associated-data format.
add_library(vk_spatial_keys
  ${CMAKE_CURRENT_LIST_DIR}/key_hierarchy.cpp)
target_include_directories(vk_spatial_keys PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vk_spatial_keys PUBLIC vk_common vk_crypto PRIVATE vk_warnings)
