// The transfer limits' arithmetic, apart from libcurl: the updater's commands
// bound their waits by it without linking a transport.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "framework/plugins/update_transport.hpp"

namespace vk::framework {

std::chrono::milliseconds fetch_time_limit(const UpdateFetchLimits& limits,
                                           std::optional<std::uint64_t> length) {
  if (!limits.time_follows_length || !length || limits.min_rate == 0) return limits.time_limit;
  // Whole seconds up: the length at the minimum rate, and the window. No
  // length above the largest taken counts for more.
  const std::uint64_t bytes = std::min(*length, limits.max_bytes);
  const std::uint64_t seconds = (bytes + limits.min_rate - 1) / limits.min_rate;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds)) + limits.rate_window);
}

std::chrono::milliseconds longest_fetch(const UpdateFetchLimits& limits) {
  return std::max(limits.time_limit, fetch_time_limit(limits, limits.max_bytes));
}

}  // namespace vk::framework
