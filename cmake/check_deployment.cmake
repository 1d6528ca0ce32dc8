# Runs one deployment check in script mode, for the tests:
#   cmake -DVK_CHECK=host -DVK_VALUE=api.example.org -P cmake/check_deployment.cmake
#   cmake -DVK_CHECK=pubkey -DVK_VALUE=<Base64> -P cmake/check_deployment.cmake
# Fails (non-zero exit) exactly when configuring with that value would.
include(${CMAKE_CURRENT_LIST_DIR}/deployment_checks.cmake)
if(VK_CHECK STREQUAL "host")
  vk_check_host(VK_VALUE "${VK_VALUE}")
elseif(VK_CHECK STREQUAL "pubkey")
  vk_check_updater_pubkey(VK_VALUE "${VK_VALUE}")
else()
  message(FATAL_ERROR "VK_CHECK must be host or pubkey")
endif()
