#pragma once
// The benchmark groups, each registering its operations and floors and the
// rows they make, and the single-operation memory probes that run in a
// process of their own.
#include <cstddef>
#include <string_view>

#include "harness.hpp"

namespace vk::bench {

void register_json_benchmarks(Registry& registry);
void register_store_benchmarks(Registry& registry);
void register_append_benchmarks(Registry& registry);
void register_asset_benchmarks(Registry& registry);
void register_whatsapp_benchmarks(Registry& registry);
void register_migration_benchmarks(Registry& registry);
void register_lock_benchmarks(Registry& registry);
void register_engine_benchmarks(Registry& registry);

// The payload size a memory probe measures against.
inline constexpr std::size_t kArtifactPayloadBytes = 16U * 1024U * 1024U;

// Each builds the fixture of its operation, then runs it once and prints
// "peak_rss_growth <bytes> payload <bytes>": the 16 MiB artifact put, and the
// append of the snapshot at the 2 MiB cap.
// With `integers`, the payload is one array of small integers instead of
// one long text.
bool run_put_memory_probe(bool integers);
bool run_append_memory_probe();
// The same rows inserted bare into the same schema: what SQLite itself needs.
bool run_append_floor_memory_probe();

}  // namespace vk::bench
