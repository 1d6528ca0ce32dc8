#pragma once
// The HTTP client library's process-wide set-up, made once for every user of
// it in the process (the fetch plugin and the engine client alike), and the
// trust its clients on the wider network share.
#include <curl/curl.h>

namespace vk::platform {

// Runs the library's global initialisation the first time it is called and
// does nothing afterwards; true for the call that ran it. Thread-safe. Never
// undone: other threads may still hold clients while the process ends.
bool init_curl_global_once();

// Has `handle` verify HTTPS servers against the system's certificate store.
// On Windows that is asked of libcurl (CURLSSLOPT_NATIVE_CA): the cross-built
// libcurl and OpenSSL carry no certificate file or folder of their own. On
// Linux libcurl's default is already the system's bundle and nothing is set.
// False when libcurl refuses the option. Any thread, for a handle it owns.
[[nodiscard]] bool trust_system_store(CURL* handle);

}  // namespace vk::platform
