#include "framework/plugins/update_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "platform/curl_global.hpp"

namespace vk::framework {
namespace {

struct Transfer {
  CURL* handle = nullptr;
  const UpdateFetchLimits* limits = nullptr;
  const UpdateBodySink* sink = nullptr;
  const UpdateProgress* progress = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  std::uint64_t received = 0;
  std::optional<std::string> failure;
};

long response_status(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string too_large(std::uint64_t limit) {
  return "the response is larger than " + std::to_string(limit) + " bytes";
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const std::size_t bytes = size * count;
  // Nothing of an error page reaches the sink.
  if (const long status = response_status(transfer->handle); status < 200 || status > 299) {
    transfer->failure = "the server answered with status " + std::to_string(status);
    return 0;
  }
  if (transfer->received + bytes > transfer->limits->max_bytes) {
    transfer->failure = too_large(transfer->limits->max_bytes);
    return 0;
  }
  transfer->received += bytes;
  if (!(*transfer->sink)(
          std::span<const std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), bytes))) {
    transfer->failure = "the response could not be stored";
    return 0;
  }
  if (*transfer->progress) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    (*transfer->progress)(transfer->received, length >= 0 ? std::optional<std::uint64_t>(
                                                                static_cast<std::uint64_t>(length))
                                                          : std::nullopt);
  }
  return bytes;
}

// Called about once a second even while nothing arrives.
int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(context);
  return transfer->cancelled->load() ? 1 : 0;
}

// libcurl's low-speed limit: bytes a second, over whole seconds.
long stall_seconds(const UpdateFetchLimits& limits) {
  return std::max<long>(1, static_cast<long>(limits.stall_window.count()));
}
long stall_rate(const UpdateFetchLimits& limits) {
  const auto seconds = static_cast<std::uint64_t>(stall_seconds(limits));
  return static_cast<long>(
      std::max<std::uint64_t>(1, (limits.stall_bytes + seconds - 1) / seconds));
}

class CurlUpdateTransport final : public UpdateTransport {
 public:
  explicit CurlUpdateTransport(std::string ca_file) : ca_file_(std::move(ca_file)) {}

  Expected<void, std::string> fetch(const std::string& url, const UpdateFetchLimits& limits,
                                    const UpdateBodySink& sink, const UpdateProgress& progress,
                                    const std::atomic<bool>& cancelled) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return unexpected(std::string("no HTTP client could be made"));
    CURL* handle = curl.get();
    Transfer transfer{handle, &limits, &sink, &progress, &cancelled, 0, std::nullopt};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
    } else if (!platform::trust_system_store(handle)) {
      return unexpected(std::string("the system's certificate store cannot be used"));
    }
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time_limit.count()));
    // A trickle fails like silence: libcurl ends a transfer whose rate stays
    // below the limit for the whole window, and a connection or handshake
    // that takes longer than the window.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, stall_rate(limits));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stall_seconds(limits));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, stall_seconds(limits));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    const auto began = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(handle);
    if (cancelled.load()) return unexpected(std::string("the transfer was cancelled"));
    if (transfer.failure) return unexpected(std::move(*transfer.failure));
    if (result == CURLE_FILESIZE_EXCEEDED) return unexpected(too_large(limits.max_bytes));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // Both limits end in this one code; the time limit only at its end.
      if (std::chrono::steady_clock::now() - began >= limits.time_limit) {
        return unexpected("the transfer took longer than " +
                          std::to_string(limits.time_limit.count()) + " ms");
      }
      return unexpected("the transfer moved less than " + std::to_string(limits.stall_bytes) +
                        " bytes in " + std::to_string(stall_seconds(limits)) + " s");
    }
    if (result != CURLE_OK) return unexpected(std::string(curl_easy_strerror(result)));
    // An empty body never reached the status check above.
    if (const long status = response_status(handle); status < 200 || status > 299) {
      return unexpected("the server answered with status " + std::to_string(status));
    }
    return {};
  }

 private:
  std::string ca_file_;
};

}  // namespace

std::shared_ptr<UpdateTransport> make_update_transport() {
  platform::init_curl_global_once();
  return std::make_shared<CurlUpdateTransport>(std::string());
}

#ifdef VK_UPDATER_TEST_TRUST
std::shared_ptr<UpdateTransport> make_update_transport_trusting(const std::string& ca_file) {
  platform::init_curl_global_once();
  return std::make_shared<CurlUpdateTransport>(ca_file);
}
#endif

}  // namespace vk::framework
