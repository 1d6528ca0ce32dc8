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
// One engine answer sent chunked (no declared length) through the engine
// client: 1 MiB past the 64 MiB cap (refused; payload: the cap), or a valid
// 60 MB one (payload: its size).
bool run_engine_answer_memory_probe(bool oversized);

// 1,000,000 connector events through the reader to a page that takes them
// more slowly than they come, while a prober calls whatsapp_status and
// host_arch as a page does; prints "flood_rss_growth <bytes> status_p99_ns
// <ns> arch_p99_ns <ns> events <n> seconds <s> calls <n> status_p50_ns <ns>".
bool run_flood_probe();

// vk-invoke closed during a sign-in's wait and during a credential call
// that never returns, five times each: prints "exit_<case> median_ms <ms>
// min_ms <ms> max_ms <ms>" per case, timed from the close to the end of the
// process.
bool run_exit_probe();

}  // namespace vk::bench
