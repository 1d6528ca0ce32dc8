// The JSON rows: the canonical writer beside nlohmann's own writer, and the
// whole check of an incoming snapshot beside reading it and hashing its text.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "benches.hpp"
#include "common/sha256.hpp"
#include "harness.hpp"
#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "snapshots.hpp"
#include "spatial/snapshot_validation.hpp"

namespace vk::bench {
namespace {

// Times two pairs of JSON operations on one large snapshot and gives the results table a row for
// each pair. The four benchmarks share a single holder and read the same tree and text from it,
// changing neither. The first pair starts from the tree and only writes it; the second starts from
// the text, so both of its sides also pay for parsing.
struct LargeSnapshot {
  json::Value tree = large_snapshot();
  // Members are initialised in the order they are declared, so text must stay below tree.
  std::string text = *json::to_compact_json(tree);
};

}  // namespace

void register_json_benchmarks(Registry& registry) {
  // The lambdas below copy this pointer, which keeps the holder alive once this function has
  // returned.
  auto large_once =
      std::make_shared<Lazy<LargeSnapshot>>([] { return std::make_shared<LargeSnapshot>(); });

  benchmark::RegisterBenchmark("canonical_write/large", [large_once](benchmark::State& state) {
    LargeSnapshot* large = &large_once->get();
    for (auto _ : state) {
      auto text = json::to_canonical_json(large->tree);
      benchmark::DoNotOptimize(text);
    }
    // Both writers are credited with the size of the compact text, not of their own output, so
    // their byte rates differ only by time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large->text.size()));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("nlohmann_dump/large", [large_once](benchmark::State& state) {
    LargeSnapshot* large = &large_once->get();
    for (auto _ : state) {
      auto text = large->tree.dump();
      benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large->text.size()));
  })->Unit(benchmark::kMillisecond);
  registry.rows.push_back({"canonical JSON write of the large snapshot",
                           "nlohmann dump() of the same tree", "canonical_write/large",
                           "nlohmann_dump/large", 1.0, false});

  benchmark::RegisterBenchmark("snapshot_check/large", [large_once](benchmark::State& state) {
    LargeSnapshot* large = &large_once->get();
    for (auto _ : state) {
      auto tree = json::read_json(large->text);
      require(tree.has_value(), "snapshot does not read");
      auto valid = spatial::validate_snapshot(*tree, kOwnerId, kProjectId);
      require(valid.has_value(), "snapshot invalid");
      // Hashes a fresh canonical write of the tree, where the floor hashes the text as it stands.
      auto digest = json::canonical_sha256_hex(*tree);
      require(digest.has_value(), "snapshot cannot be hashed");
      benchmark::DoNotOptimize(digest);
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("parse_and_hash_text/large", [large_once](benchmark::State& state) {
    LargeSnapshot* large = &large_once->get();
    for (auto _ : state) {
      auto tree = json::Value::parse(large->text);
      benchmark::DoNotOptimize(tree);
      auto digest = sha256_hex(large->text);
      benchmark::DoNotOptimize(digest);
    }
  })->Unit(benchmark::kMillisecond);
  // The goal caps the median ratio of the times: 30 ms against 15 ms gives 2.00 and still meets
  // it.
  registry.rows.push_back({"parse + validate + canonical write + SHA-256 of the large snapshot",
                           "parse alone + SHA-256 of the text", "snapshot_check/large",
                           "parse_and_hash_text/large", 2.0, false});
}

}  // namespace vk::bench
