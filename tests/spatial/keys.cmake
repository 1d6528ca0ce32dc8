vk_add_test(spatial_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_hierarchy_test.cpp
  LIBS vk_spatial_keys vk_store)
