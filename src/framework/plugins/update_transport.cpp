/*
 * Fetches one HTTPS URL through libcurl and passes the body to the caller's sink as it arrives.
 * Each fetch makes its own curl handle and one Transfer, which libcurl hands back to the two
 * callbacks: on_body checks the status and size before the sink sees a byte, and on_progress
 * enforces cancellation, the time limit and the minimum rate. A callback can only stop libcurl,
 * not explain itself, so it leaves a sentence in the Transfer. When the blocking call returns,
 * fetch turns the flag, that sentence or the curl result into one error.
 */
#include "framework/plugins/update_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/curl_global.hpp"

namespace vk::framework {
namespace {

using Clock = std::chrono::steady_clock;

// State of a single fetch, shared by both callbacks. It borrows the caller's arguments by pointer,
// which holds because fetch keeps them in scope until curl_easy_perform returns.
struct Transfer {
  CURL* handle = nullptr;
  const UpdateFetchLimits* limits = nullptr;
  const UpdateBodySink* sink = nullptr;
  const UpdateProgress* progress = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  Clock::time_point began = Clock::now();
  std::uint64_t received = 0;
  // What had been received when: the oldest sample at least a window old
  // and those after it, one every quarter of a second at most.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
  // Set just before a callback stops the transfer; it takes precedence over libcurl's generic code
  // for an aborted transfer.
  std::optional<std::string> failure;
};

long response_status(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// libcurl reports -1 when the length is unknown, which becomes nullopt; an announced length of 0
// stays a real value.
std::optional<std::uint64_t> announced_length(CURL* handle) {
  curl_off_t length = -1;
  curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

std::string too_large(std::uint64_t limit) {
  return "the response is larger than " + std::to_string(limit) + " bytes";
}

std::string took_too_long(std::chrono::milliseconds limit) {
  return "the transfer took longer than " + std::to_string(limit.count()) + " ms";
}

std::string too_slow(const UpdateFetchLimits& limits) {
  return "the transfer moved less than " + std::to_string(limits.min_rate) +
         " bytes a second over " + std::to_string(limits.rate_window.count()) + " s";
}

// The progress function may be empty, and calling an empty std::function throws, so it is tested
// first.
void report(Transfer& transfer) {
  if (*transfer.progress && transfer.received > 0) {
    (*transfer.progress)(transfer.received, announced_length(transfer.handle));
  }
}

// Returning anything but the number of bytes offered makes libcurl abort the transfer, so each
// refusal stores its reason and returns 0.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const std::size_t bytes = size * count;
  // Nothing of an error page reaches the sink.
  if (const long status = response_status(transfer->handle); status < 200 || status > 299) {
    transfer->failure = "the server answered with status " + std::to_string(status);
    return 0;
  }
  // A chunk that would cross the limit is refused whole: with a limit of 100 and 90 received, a
  // chunk of 20 gives 110 and none of it reaches the sink, while a chunk of 10 still passes.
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
  report(*transfer);
  return bytes;
}

// Whether the last window moved at least the minimum rate (always, before a
// whole window has passed).
bool keeps_minimum_rate(Transfer& transfer, Clock::time_point now) {
  auto& samples = transfer.samples;
  // Sampling every 250 ms at most bounds the queue, however often libcurl calls: about 240 entries
  // for a window of 60 s.
  if (samples.empty() || now - samples.back().first >= std::chrono::milliseconds(250)) {
    samples.emplace_back(now, transfer.received);
  }
  const auto window = transfer.limits->rate_window;
  while (samples.size() > 1 && now - samples[1].first >= window) samples.pop_front();
  if (now - samples.front().first < window) return true;
  // With the default limits this is 1024 * 60 = 61440 bytes since the front sample. A window of
  // zero seconds counts as one.
  const auto wanted =
      transfer.limits->min_rate *
      static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(1, window.count()));
  return transfer.received - samples.front().second >= wanted;
}

// Called about once a second even while nothing arrives, and as bytes do.
int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(context);
  // No failure is stored here, because fetch looks at the same flag first once the transfer has
  // ended.
  if (transfer->cancelled->load()) return 1;
  const auto now = Clock::now();
  // Worked out anew on each call, since the length becomes known only when the response headers
  // arrive and may change the limit.
  const auto limit = fetch_time_limit(*transfer->limits, announced_length(transfer->handle));
  if (now - transfer->began >= limit) {
    transfer->failure = took_too_long(limit);
    return 1;
  }
  if (!keeps_minimum_rate(*transfer, now)) {
    transfer->failure = too_slow(*transfer->limits);
    return 1;
  }
  report(*transfer);
  return 0;
}

// A duration as libcurl's options take it (a long, 32 bits on Windows).
long curl_milliseconds(std::chrono::milliseconds duration) {
  // The lower bound matters because libcurl reads 0 as "use the default", not as "no time": a
  // duration of 0 ms is passed as 1.
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
      duration.count(), 1, std::numeric_limits<long>::max()));
}

}  // namespace

namespace {

class CurlUpdateTransport final : public UpdateTransport {
 public:
  explicit CurlUpdateTransport(std::string ca_file) : ca_file_(std::move(ca_file)) {}

  Expected<void, std::string> fetch(const std::string& url, const UpdateFetchLimits& limits,
                                    const UpdateBodySink& sink, const UpdateProgress& progress,
                                    const std::atomic<bool>& cancelled) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return unexpected(std::string("no HTTP client could be made"));
    CURL* handle = curl.get();
    Transfer transfer;
    transfer.handle = handle;
    transfer.limits = &limits;
    transfer.sink = &sink;
    transfer.progress = &progress;
    transfer.cancelled = &cancelled;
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
    // Keeps libcurl from using signals for its timeouts, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl's own limit is only the longest a transfer may take; the one
    // its announced length sets, and the minimum rate, are kept by
    // on_progress.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, curl_milliseconds(longest_fetch(limits)));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, curl_milliseconds(limits.rate_window));
    // Lets libcurl refuse an announced length before the body moves; on_body still counts the
    // bytes for responses that announce none.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // libcurl leaves the progress callback off by default; without this line on_progress would not
    // run, and cancellation and the minimum rate would go unnoticed.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Restarted here so that the setup above does not count against the time limit.
    transfer.began = Clock::now();
    const CURLcode result = curl_easy_perform(handle);
    // The order matters: cancellation wins even over a transfer that completed, and a callback's
    // own sentence wins over the curl code it caused.
    if (cancelled.load()) return unexpected(std::string("the transfer was cancelled"));
    if (transfer.failure) return unexpected(std::move(*transfer.failure));
    if (result == CURLE_FILESIZE_EXCEEDED) return unexpected(too_large(limits.max_bytes));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // libcurl's limits: the longest transfer, or a connection not made
      // within the window, which has moved nothing in it.
      const auto limit = longest_fetch(limits);
      // The elapsed time tells the two apart: with a window of 60 s and a longest fetch of 600 s,
      // a timeout after 60 s is reported as too slow.
      if (Clock::now() - transfer.began >= limit) return unexpected(took_too_long(limit));
      return unexpected(too_slow(limits));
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
  // libcurl's global state has to be ready before the first handle is made.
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
