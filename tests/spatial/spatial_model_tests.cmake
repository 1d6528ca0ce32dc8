vk_add_test(spatial_model_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_validation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/snapshot_digest_test.cpp
  LIBS vk_spatial_model)
