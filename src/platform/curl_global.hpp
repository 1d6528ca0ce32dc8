#pragma once
// The HTTP client library's process-wide set-up, made once for every user of
// it in the process (the fetch plugin and the engine client alike).

namespace vk::platform {

// Runs the library's global initialisation the first time it is called and
// does nothing afterwards. Thread-safe. Never undone: other threads may still
// hold clients while the process ends.
void init_curl_global_once();

}  // namespace vk::platform
