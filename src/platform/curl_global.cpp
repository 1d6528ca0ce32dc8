/*
 * Sets libcurl up once per process and selects the trust store for single handles.
 */
#include "platform/curl_global.hpp"

#include <mutex>

namespace vk::platform {

bool init_curl_global_once() {
  static std::once_flag once;
  bool ran = false;
  // Concurrent callers wait here until the set-up has finished; their own `ran` stays false.
  std::call_once(once, [&ran] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ran = true;
  });
  return ran;
}

bool trust_system_store(CURL* handle) {
#ifdef _WIN32
  return curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) ==
         CURLE_OK;
#else
  return handle != nullptr;
#endif
}

}  // namespace vk::platform
