#pragma once
// The benchmark groups, each registering its operations and floors and the
// rows they make, and the single-operation memory probes that run in a
// process of their own.
#include <cstddef>
#include <string_view>

#include "harness.hpp"

namespace vk::bench {

void register_json_benchmarks(Comparisons& rows);
void register_store_benchmarks(Comparisons& rows);

// The payload size a memory probe measures against.
inline constexpr std::size_t kArtifactPayloadBytes = 16U * 1024U * 1024U;

// Builds the fixture of the named operation, then runs it once and prints
// "peak_rss_growth <bytes> payload <bytes>". False for an unknown name.
bool run_memory_probe(std::string_view operation);

}  // namespace vk::bench
