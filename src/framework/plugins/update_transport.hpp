#pragma once
// How the updater fetches its manifest and its packages: HTTPS GET only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/expected.hpp"

namespace vk::framework {

struct UpdateFetchLimits {
  std::uint64_t max_bytes = 0;
  // The whole transfer, connection included; with `time_follows_length`,
  // only while no length has been announced.
  std::chrono::milliseconds time_limit{0};
  // A transfer that moves less than `min_rate` bytes a second over
  // `rate_window` fails then, long before its time limit, whether it
  // receives nothing or a trickle: the bytes of the last window are counted
  // (from the start of the transfer, so a connection or handshake that takes
  // the whole window fails too).
  std::chrono::seconds rate_window{60};
  std::uint64_t min_rate = 1024;
  // Once the server announces the length, the time limit is what that length
  // takes at `min_rate`, plus one window: a transfer that keeps the minimum
  // rate always completes.
  bool time_follows_length = false;
};

// The time limit of a transfer under `limits` whose announced length is
// `length` (none when not announced). Pure.
[[nodiscard]] std::chrono::milliseconds fetch_time_limit(const UpdateFetchLimits& limits,
                                                         std::optional<std::uint64_t> length);
// The longest any transfer under `limits` may take: the time limit of the
// largest length it accepts. Pure.
[[nodiscard]] std::chrono::milliseconds longest_fetch(const UpdateFetchLimits& limits);

// Takes the body's bytes as they arrive; false abandons the transfer.
using UpdateBodySink = std::function<bool(std::span<const std::uint8_t> bytes)>;
// The bytes received so far and the announced total (when the server gave
// one): called as bytes arrive and about once a second meanwhile, once the
// first bytes of the body have arrived.
using UpdateProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Fetches one URL. `fetch` blocks until the body has been handed to `sink`
// whole, or fails: not https, a certificate that does not verify, a redirect
// to anything but https (each target verified again), a status other than
// 2xx, a body above the limit (announced or received), the time limit
// ("the transfer took longer than N ms"), a rate below the minimum ("the
// transfer moved less than N bytes a second over S s"), a failing sink, or `cancelled` becoming
// true (looked at about once a second). The error is a sentence. Thread-safe.
class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  [[nodiscard]] virtual Expected<void, std::string> fetch(const std::string& url,
                                                          const UpdateFetchLimits& limits,
                                                          const UpdateBodySink& sink,
                                                          const UpdateProgress& progress,
                                                          const std::atomic<bool>& cancelled) = 0;
};

// libcurl with the system's certificate store, no proxy from the
// environment, at most 5 redirects.
[[nodiscard]] std::shared_ptr<UpdateTransport> make_update_transport();

#ifdef VK_UPDATER_TEST_TRUST
// Tests only (a library of its own that the program does not link): the same
// transport trusting the certificates of `ca_file` instead of the system's.
[[nodiscard]] std::shared_ptr<UpdateTransport> make_update_transport_trusting(
    const std::string& ca_file);
#endif

}  // namespace vk::framework
