// The migration row: opening a run's backup (decrypt, parse, canonicalise,
// hash, every source parsed again) of a snapshot just under 16 MiB of
// canonical text, made by the Node generator: a floor plan of thousands of
// rooms, the other legacy texts, and a large capture data URL. Beside it,
// the least any opening must do with the same bytes: open the AES-256-GCM
// seal, hash the plaintext, and read it with the same JSON reader.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "benches.hpp"
#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "harness.hpp"
#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/key_labels.hpp"
#include "spatial/migration/legacy_fixtures.hpp"
#include "spatial/migration/migration_backup.hpp"
#include "support/temp_dir.hpp"

namespace vk::bench {
namespace {

// Times the opening of a sealed migration backup against a bare decrypt, hash and parse of the
// same ciphertext. Both benchmarks draw on one BackupFixture, which the first of them to run
// builds and which then serves every later round until the teardown drops it. Its constructor has
// node generate the snapshot, seals the canonical text, and then derives the key and associated
// data separately, because the floor calls the cipher directly while the measured side starts from
// the root key and the run and backup records.
constexpr std::size_t kRooms = 5000;
// Just under the 16 MiB cap on the canonical text.
constexpr std::size_t kCanonicalBytes = 16U * 1024U * 1024U - 4096U;
constexpr std::string_view kRunId = "run-bench";

// The tests' floor plan with `rooms` rooms in a grid inside a large outline.
std::string floor_plan_text(std::size_t rooms) {
  // Only the outline and the rooms of the base plan are replaced below; its other fields stay as
  // they are.
  auto plan = json::read_json(migration::testing::base_floor_plan_text());
  require(plan.has_value(), "the floor plan text does not read");
  (*plan)["outline"] = json::Value::array({{{"x", 0}, {"y", 0}},
                                           {{"x", 1000}, {"y", 0}},
                                           {{"x", 1000}, {"y", 1000}},
                                           {{"x", 0}, {"y", 1000}}});
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < rooms; ++i) {
    // A hundred rooms to a row, 10 units apart. Room 4999 has column 99 and row 49, so it starts
    // at x 990, y 490. The division for y must stay in integers, or each room would sit slightly
    // lower than the one before it.
    const double x = static_cast<double>(i % 100) * 10.0;
    const double y = static_cast<double>(i / 100) * 10.0;
    // Each room is 9.5 by 9.25 in a cell of 10 by 10, so neighbours never touch. The outline of
    // 1000 by 1000 holds 100 such rows, which makes 10,000 rooms the most that fit.
    json::Value polygon = json::Value::array({{{"x", x}, {"y", y}},
                                              {{"x", x + 9.5}, {"y", y}},
                                              {{"x", x + 9.5}, {"y", y + 9.25}},
                                              {{"x", x}, {"y", y + 9.25}}});
    // Ids and names are unique, while labels repeat every seven rooms: room 4999 is labelled R1.
    list.push_back({{"id", "room-" + std::to_string(i)},
                    {"name", "Room " + std::to_string(i)},
                    {"label", "R" + std::to_string(i % 7)},
                    {"polygon", std::move(polygon)}});
  }
  (*plan)["rooms"] = std::move(list);
  auto text = json::to_compact_json(*plan);
  require(text.has_value(), "the floor plan cannot be written");
  return std::move(*text);
}

struct BackupFixture {
  SecretBytes root_key;
  store::MigrationRun run;
  store::MigrationBackup backup;
  // For the floor: the key and associated data of the backup.
  SecretBytes key;
  std::vector<std::uint8_t> aad;
  // Length of the sealed plaintext, from which both benchmarks work out their byte rates.
  std::size_t canonical_bytes = 0;

  // The order matters: the snapshot supplies the checksum, the checksum goes into the seal, and
  // the associated data is built from the same run fields. All that is needed later is copied into
  // members, since the temporary directory object lives only as long as this constructor.
  BackupFixture() {
    testing::TempDir dir;
    json::Value scenario = {{"sources", json::Value::object()}};
    for (const auto& texts : migration::testing::legacy_texts()) {
      scenario["sources"][std::string(texts.key)] = {{"text", texts.valid}};
    }
    // These two assignments come after the loop so that they replace any legacy text stored under
    // the same key.
    scenario["sources"]["vk-vastu-floorplan"] = {{"text", floor_plan_text(kRooms)}};
    scenario["sources"]["vk-vastu-3d-capture"] = {
        {"text", "data:image/png;base64," + std::string(512 * 1024, 'A')}};
    testing::write_file(dir / "scenario.json", *json::to_compact_json(scenario));
    // The quotes keep a path with spaces in one argument. The generator's output goes to stderr,
    // so that it does not mix with the table printed on stdout.
    const std::string command = "node '" + std::string(VK_SOURCE_DIR) +
                                "/tests/peers/legacy-snapshot/generate.mjs' --scenario '" +
                                (dir / "scenario.json").string() + "' --out '" +
                                (dir / "out").string() + "' --pad-to " +
                                std::to_string(kCanonicalBytes) + " >&2";
    require(std::system(command.c_str()) == 0, "the snapshot generator failed (is node there?)");
    auto snapshot = json::read_json(testing::read_file(dir / "out" / "snapshot.json"));
    require(snapshot.has_value(), "the generated snapshot does not read");
    // The seal covers the canonical form, not the file as generated, so the size is checked on
    // this text too. It must be exactly 16,773,120 bytes (16,777,216 less 4,096); a shorter or
    // longer one stops the benchmark from measuring the size its name gives.
    auto canonical = json::to_canonical_json(*snapshot);
    require(canonical.has_value() && canonical->size() == kCanonicalBytes,
            "the generated snapshot is not of the size asked for");
    canonical_bytes = canonical->size();

    std::array<std::uint8_t, 32> root{};
    // A fixed key of the bytes 3 to 34, the same in every run.
    for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i + 3);
    root_key = SecretBytes(root);
    run.id = std::string(kRunId);
    run.owner_id = kOwnerId;
    run.inventory_checksum = snapshot->at("inventoryChecksum").get<std::string>();
    run.source_count = 12;
    // The run's owner, id and checksum are inputs to the seal, so they have to be set before this
    // call. The text is passed as a view of its bytes, without a copy.
    auto sealed = migration::seal_migration_backup(
        root_key.span(), run.owner_id, run.id, run.inventory_checksum,
        {reinterpret_cast<const std::uint8_t*>(canonical->data()), canonical->size()});
    require(sealed.has_value(), "the snapshot cannot be sealed");
    backup.id = "backup-bench";
    backup.run_id = run.id;
    backup.nonce = std::move(sealed->nonce);
    backup.ciphertext = std::move(sealed->ciphertext);
    backup.checksum = std::move(sealed->checksum);

    // This has to give the very key the backup was sealed under; with another one the floor's GCM
    // open would fail.
    auto derived = spatial::derive_subkey(
        root_key.span(), spatial::labels::bytes_of(spatial::labels::kMigrationBackupKeyInfo));
    require(derived.has_value(), "the backup key cannot be derived");
    key = std::move(*derived);
    // GCM authenticates this data along with the ciphertext, so it must be built from the same
    // three values that were given to the seal.
    auto built = migration::migration_backup_aad(run.owner_id, run.id, run.inventory_checksum);
    require(built.has_value(), "the associated data cannot be built");
    aad = std::move(*built);
  }
};

}  // namespace

void register_migration_benchmarks(Registry& registry) {
  // Built at the first run of either benchmark, so a filtered run that skips
  // both never calls node.
  auto fixture = std::make_shared<std::unique_ptr<BackupFixture>>();
  // The reference stays valid until the teardown resets the inner pointer, which this lambda and
  // the teardown share.
  const auto get = [fixture]() -> BackupFixture& {
    if (!*fixture) *fixture = std::make_unique<BackupFixture>();
    return **fixture;
  };

  benchmark::RegisterBenchmark("backup_open/16MiB", [get](benchmark::State& state) {
    // Fetched ahead of the loop, so that running node and sealing are not part of the measured
    // time.
    BackupFixture& f = get();
    spatial::SpatialRepository repository{nullptr, SecretBytes(f.root_key.span())};
    for (auto _ : state) {
      auto opened =
          migration::load_run_backup_snapshot(repository, f.run.owner_id, f.run, f.backup);
      require(opened.has_value(), "the backup does not open");
      benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.canonical_bytes));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("gcm_open_hash_parse/16MiB", [get](benchmark::State& state) {
    BackupFixture& f = get();
    for (auto _ : state) {
      auto plaintext =
          crypto::aes256gcm_open(f.key.span(), f.backup.nonce, f.aad, f.backup.ciphertext);
      require(plaintext.has_value(), "the seal does not open");
      // The digest is taken over the decrypted bytes as they are, with no canonical write in
      // between, which is part of what the measured side does on top.
      auto digest = sha256_hex(plaintext->span());
      benchmark::DoNotOptimize(digest);
      auto tree = json::read_json(plaintext->view());
      require(tree.has_value(), "the plaintext does not read");
      benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.canonical_bytes));
  })->Unit(benchmark::kMillisecond);
  // The names must match the registered ones, because the times are looked up by them. With a goal
  // of 2.0, an opening of 300 ms against a floor of 150 ms just passes.
  registry.rows.push_back(
      {"backup open of a 16 MiB snapshot (decrypt, parse, canonicalise, "
       "hash, every source again)",
       "AES-256-GCM open + SHA-256 + JSON read of the same bytes", "backup_open/16MiB",
       "gcm_open_hash_parse/16MiB", 2.0, false});
  // Runs after the last round. When a filter skipped both benchmarks the pointer is still null,
  // and the reset does nothing.
  registry.teardowns.push_back([fixture] { fixture->reset(); });
}

}  // namespace vk::bench
