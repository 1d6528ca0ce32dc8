// The repository rows: unlock at three database sizes, artifact put and get
// of a 16 MiB payload, and the recovery export, each through the command
// driver on a real repository beside the bare work any implementation must
// do for the same result.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "benches.hpp"
#include "common/sha256.hpp"
#include "crypto/crypto.hpp"
#include "harness.hpp"
#include "json/compact.hpp"
#include "platform/random.hpp"
#include "spatial/recovery_params.hpp"

namespace vk::bench {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr const char* kPassphrase = "correct horse battery staple";

// Takes four bound values, in the order bare_put binds them: id, nonce, ciphertext and hex
// checksum. The other columns are constants, so the work of a run lies in the blob and not in
// building the row.
constexpr const char* kInsertArtifactSql =
    "INSERT INTO spatial_artifacts (id, project_id, revision_id, owner_id, kind, "
    "storage_manifest_json, key_version, encryption_version, nonce, ciphertext, "
    "ciphertext_checksum, media_asset_id, engine_version, engine_provenance_json, created_at, "
    "updated_at) VALUES (?1, 'prj-0001', '0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b', 'owner-7', "
    "'render', '{\"label\":\"Plan render\"}', 1, 1, ?2, ?3, ?4, NULL, 'engine-1', '{}', "
    "'2024-02-29T08:15:00Z', '2024-02-29T08:15:00Z')";
// The column order is relied on by index in bare_select_open: 0 is the nonce, 1 the ciphertext, 2
// the checksum.
constexpr const char* kSelectArtifactSql =
    "SELECT nonce, ciphertext, ciphertext_checksum FROM spatial_artifacts WHERE id = ?1";

// An unlocked repository holding the project and its first revision.
std::unique_ptr<Repository> open_repository() {
  // The order matters: the repository is unlocked before anything is written, and the project
  // exists before the revision that belongs to it.
  auto repository = std::make_unique<Repository>();
  repository->unlock();
  repository->create_project(kProjectId);
  repository->seed_revision();
  return repository;
}

// The payload is taken by value and moved into the arguments. A caller that passes an lvalue pays
// for a copy of it, which the put benchmark does with the timer paused.
nlohmann::json put_args(const std::string& artifact_id, json::Value payload) {
  return {{"input",
           {{"artifactId", artifact_id},
            {"ownerId", kOwnerId},
            {"projectId", kProjectId},
            {"revisionId", kRevisionId},
            {"kind", "render"},
            {"label", "Plan render"},
            {"payload", std::move(payload)},
            {"engineVersion", "engine-1"},
            {"engineProvenance", nullptr},
            {"createdAt", "2024-02-29T08:15:00Z"}}}};
}

// A database of about `bytes`, filled with artifact rows of 64 KiB of random
// ciphertext each; built once, kept locked between runs.
class SizedDatabase {
 public:
  explicit SizedDatabase(std::int64_t bytes) {
    repository_ = open_repository();
    const std::int64_t page_size = repository_->query_int("PRAGMA page_size");
    const std::int64_t used = repository_->query_int("PRAGMA page_count") * page_size;
    // A row is estimated at its 64 KiB blob plus two pages for the other columns and the overhead.
    // With 4096-byte pages that is 73,728 bytes, so 10 MiB gives at most 142 rows, fewer once the
    // pages already in use are subtracted. A target below what is in use would turn negative and
    // is clamped to 0.
    const std::int64_t rows =
        std::max<std::int64_t>(0, (bytes - used) / (64 * 1024 + 2 * page_size));
    // The guard is needed because the recursive query yields its first row, 1, before it tests the
    // limit: with a count of 0 it would still insert one artifact.
    if (rows > 0) {
      repository_->exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(rows) +
          ") INSERT INTO spatial_artifacts (id, project_id, revision_id, owner_id, kind, "
          "storage_manifest_json, key_version, encryption_version, nonce, ciphertext, "
          "ciphertext_checksum, engine_version, engine_provenance_json, created_at, updated_at) "
          "SELECT 'fill-' || i, 'prj-0001', '" +
          std::string(kRevisionId) +
          "', 'owner-7', 'render', '{\"label\":\"fill\"}', 1, 1, randomblob(12), "
          "randomblob(65536), lower(hex(randomblob(32))), 'engine-1', '{}', "
          "'2024-02-29T08:15:00Z', '2024-02-29T08:15:00Z' FROM n");
    }
    // The key is taken while the repository is still unlocked, because the floor opens the file
    // with it after the lock. The file's size is read last, once the rows are in and the
    // repository is locked.
    key_ = repository_->database_key();
    repository_->lock();
    unlocked_ = false;
    file_bytes_ = static_cast<std::int64_t>(std::filesystem::file_size(path()));
  }

  Repository& repository() { return *repository_; }
  const std::filesystem::path& path() { return repository_->database_path(); }
  const SecretBytes& key() const { return key_; }
  std::int64_t file_bytes() const { return file_bytes_; }

  // unlocked_ mirrors the repository's state, so these two act only on a change and can be called
  // repeatedly. A lock or unlock made directly through repository() would leave the flag out of
  // date.
  void ensure_locked() {
    if (unlocked_) repository_->lock();
    unlocked_ = false;
  }
  void ensure_unlocked() {
    if (!unlocked_) repository_->unlock();
    unlocked_ = true;
  }

 private:
  std::unique_ptr<Repository> repository_;
  SecretBytes key_;
  bool unlocked_ = false;
  std::int64_t file_bytes_ = 0;
};

// What both sides of the put and get rows share. Members are initialized in the order written, so
// payload has to stay above payload_text, which is made from it. They are destroyed in reverse, so
// the bare connection closes before the repository whose file it has open.
struct ArtifactFixture {
  std::unique_ptr<Repository> repository = open_repository();
  json::Value payload = artifact_payload(kArtifactPayloadBytes);
  std::string payload_text = *json::to_compact_json(payload);
  std::optional<RawDatabase> bare;
  // A key of the floor's own, apart from the repository's: rows written by bare_put can be opened
  // only with this key and the same aad, so both must stay unchanged between bare_put and the bare
  // get.
  SecretBytes bare_key = *crypto::random_secret(crypto::kAes256KeySize);
  std::array<std::uint8_t, 32> aad{};
  int next_id = 0;
  bool get_seeded = false;

  // Opened at first use, on the repository's own file and with its database key, so the floor's
  // inserts go to the same database as the command's. Later calls reuse the connection, and only
  // the first pays for opening it.
  RawDatabase& bare_database() {
    if (!bare) bare.emplace(repository->database_path(), repository->database_key(), true);
    return *bare;
  }

  // The floor's put: seal, digest, one insert.
  void bare_put(const std::string& id) {
    // A fresh nonce for each put, since bare_key is reused: AES-GCM loses its secrecy and its
    // authentication when a nonce repeats under one key.
    std::array<std::uint8_t, crypto::kGcmNonceSize> nonce{};
    require(platform::fill_random(nonce).has_value(), "random nonce");
    auto sealed = crypto::aes256gcm_seal(
        bare_key.span(), nonce, aad,
        {reinterpret_cast<const std::uint8_t*>(payload_text.data()), payload_text.size()});
    require(sealed.has_value(), "seal");
    // The digest is taken over the sealed bytes, not the plain text, so the bare get can compare
    // it before it decrypts anything.
    const std::string checksum = sha256_hex(std::span<const std::uint8_t>(*sealed));
    RawStatement insert(bare_database(), kInsertArtifactSql);
    insert.text(1, id);
    insert.blob(2, nonce);
    insert.blob(3, *sealed);
    insert.text(4, checksum);
    // A true step means that a row came back, which an insert without a RETURNING clause does not
    // produce.
    require(!insert.step(), "insert answered a row");
  }

  // Keeps the put benchmarks from adding a 16 MiB row per pass, so later passes meet a table of
  // the same size. The id is pasted into the SQL between quotes and must hold no quote itself; the
  // callers build theirs from a fixed prefix and a counter.
  void remove(const std::string& id) {
    repository->exec("DELETE FROM spatial_artifacts WHERE id = '" + id + "'");
  }

  // Stores one artifact through the command and one through the floor. Both get benchmarks call
  // this, so either can run first or alone, and the flag keeps the second call from inserting the
  // same ids again.
  void seed_gets() {
    if (get_seeded) return;
    repository->call_ok("spatial_artifact_put", put_args("get-1", payload));
    bare_put("bare-get-1");
    get_seeded = true;
  }
};

// Registers the pair of benchmarks for one size and their row. Both share a slot that stays empty
// until one of them runs, so a size that is not run costs no database. The teardown empties the
// slot while the lambdas still hold it.
void register_unlock(Registry& registry, const char* size_name, std::int64_t bytes) {
  auto fixture = std::make_shared<std::unique_ptr<SizedDatabase>>();
  registry.teardowns.push_back([fixture] { fixture->reset(); });
  auto get = [fixture, bytes]() -> SizedDatabase& {
    if (!*fixture) *fixture = std::make_unique<SizedDatabase>(bytes);
    return **fixture;
  };
  // Larger files get fewer passes, as a pass takes longer: 100 MiB runs 2, 10 MiB runs 5 and 1 MiB
  // runs 20. The floor uses the same count.
  const int iterations = bytes >= 100 * kMiB ? 2 : bytes >= 10 * kMiB ? 5 : 20;
  const std::string op = std::string("unlock/") + size_name;
  const std::string floor = std::string("bare_open_key_checks/") + size_name;

  benchmark::RegisterBenchmark(op.c_str(),
                               [get](benchmark::State& state) {
                                 // Fetched before the loop, so that building and filling the
                                 // database is not timed.
                                 SizedDatabase& database = get();
                                 for (auto _ : state) {
                                   state.PauseTiming();
                                   // Locking is set-up for the next unlock and happens with the
                                   // timer paused. On the first pass the database is normally
                                   // locked already and this does nothing.
                                   database.ensure_locked();
                                   state.ResumeTiming();
                                   database.ensure_unlocked();
                                 }
                                 database.ensure_locked();
                                 // Counted in millions of bytes while the target is in MiB, so a
                                 // file of exactly 1 MiB would show as 1.05.
                                 state.counters["file_MB"] =
                                     static_cast<double>(database.file_bytes()) / 1e6;
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);

  benchmark::RegisterBenchmark(
      floor.c_str(),
      [get](benchmark::State& state) {
        SizedDatabase& database = get();
        // The repository must not hold the database open while the floor works on the file, even
        // if the last run left it unlocked.
        database.ensure_locked();
        for (auto _ : state) {
          RawDatabase bare(database.path(), database.key(), false);
          // The two checks report success differently: cipher_integrity_check answers one row per
          // problem and none for a sound file, whereas integrity_check answers a single row
          // reading "ok".
          require(bare.column_texts("PRAGMA cipher_integrity_check").empty(), "cipher check");
          require(bare.column_texts("PRAGMA integrity_check").at(0) == "ok", "integrity check");
        }
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(iterations);

  Comparison row{std::string("unlock of an existing ") + size_name + " database",
                 "bare open + key + both integrity checks",
                 op,
                 floor,
                 1.3,
                 false};
  if (bytes < 10 * kMiB) {
    // The pool's eight keyed connections are opened on every unlock, whatever
    // the file's size; on a small file that fixed cost dominates.
    row.goal = 2.5;
    row.goal_note =
        "goal 2.5 because unlock opens and keys the pool's eight read-only connections, a fixed "
        "cost the bare floor does not pay and that a 1 MB file cannot hide";
  }
  registry.rows.push_back(std::move(row));
}

}  // namespace

// Only registers: databases and payloads are made when a benchmark first asks for them. The three
// artifact benchmarks that go through the repository and the two bare blob ones share a single
// fixture.
void register_store_benchmarks(Registry& registry) {
  register_unlock(registry, "1MB", 1 * kMiB);
  register_unlock(registry, "10MB", 10 * kMiB);
  register_unlock(registry, "100MB", 100 * kMiB);

  auto artifacts = std::make_shared<std::unique_ptr<ArtifactFixture>>();
  registry.teardowns.push_back([artifacts] { artifacts->reset(); });
  auto get = [artifacts]() -> ArtifactFixture& {
    if (!*artifacts) *artifacts = std::make_unique<ArtifactFixture>();
    return **artifacts;
  };

  benchmark::RegisterBenchmark(
      "artifact_put/16MiB",
      [get](benchmark::State& state) {
        ArtifactFixture& fixture = get();
        for (auto _ : state) {
          state.PauseTiming();
          // The counter belongs to the fixture and is shared with the floor's benchmark, so an id
          // is not used twice even when a benchmark is run again.
          const std::string id = "put-" + std::to_string(++fixture.next_id);
          nlohmann::json args = put_args(id, fixture.payload);
          state.ResumeTiming();
          // The arguments, with their copy of the payload, were built while the timer was paused
          // and are moved in, so the copy is not charged to the command.
          auto answer = fixture.repository->call("spatial_artifact_put", std::move(args));
          require(answer.has_value(), "artifact put failed");
          state.PauseTiming();
          fixture.remove(id);
          state.ResumeTiming();
        }
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(6);
  benchmark::RegisterBenchmark("bare_seal_insert/16MiB",
                               [get](benchmark::State& state) {
                                 ArtifactFixture& fixture = get();
                                 for (auto _ : state) {
                                   const std::string id =
                                       "bare-put-" + std::to_string(++fixture.next_id);
                                   // Starts from payload_text, which the fixture serialized
                                   // beforehand: the floor pays for the nonce, seal, digest and
                                   // insert, but not for writing the JSON.
                                   fixture.bare_put(id);
                                   state.PauseTiming();
                                   fixture.remove(id);
                                   state.ResumeTiming();
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(6);
  registry.rows.push_back({"artifact put of 16 MiB", "AES-256-GCM + SHA-256 + one blob insert",
                           "artifact_put/16MiB", "bare_seal_insert/16MiB", 1.5, false});

  benchmark::RegisterBenchmark(
      "artifact_get/16MiB",
      [get](benchmark::State& state) {
        ArtifactFixture& fixture = get();
        fixture.seed_gets();
        const nlohmann::json args = {{"ownerId", kOwnerId}, {"artifactId", "get-1"}};
        for (auto _ : state) {
          auto answer = fixture.repository->call("spatial_artifact_get", args);
          // An answer no larger than the payload could not contain it, so the size catches an
          // answer that is well formed but lacks the artifact.
          require(answer.has_value() && answer->size() > kArtifactPayloadBytes,
                  "artifact get failed");
        }
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(8);
  benchmark::RegisterBenchmark(
      "bare_select_open/16MiB",
      [get](benchmark::State& state) {
        ArtifactFixture& fixture = get();
        fixture.seed_gets();
        for (auto _ : state) {
          RawStatement select(fixture.bare_database(), kSelectArtifactSql);
          select.text(1, "bare-get-1");
          require(select.step(), "no bare artifact");
          // The statement stays on its row until the pass ends. SQLite keeps a column's memory
          // only until the next step, reset or finalize, so the blob has to be used before any of
          // these.
          const auto ciphertext = select.column_blob(1);
          require(sha256_hex(ciphertext) == select.column_text(2), "checksum");
          auto opened = crypto::aes256gcm_open(fixture.bare_key.span(), select.column_blob(0),
                                               fixture.aad, ciphertext);
          require(opened.has_value() && opened->size() == fixture.payload_text.size(), "open");
        }
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(8);
  registry.rows.push_back({"artifact get of 16 MiB", "one blob select + SHA-256 + AES-256-GCM",
                           "artifact_get/16MiB", "bare_select_open/16MiB", 1.5, false});

  benchmark::RegisterBenchmark("recovery_export",
                               [get](benchmark::State& state) {
                                 ArtifactFixture& fixture = get();
                                 for (auto _ : state) {
                                   auto answer = fixture.repository->call(
                                       "spatial_recovery_export", {{"passphrase", kPassphrase}});
                                   require(answer.has_value(), "recovery export failed");
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(12);
  benchmark::RegisterBenchmark(
      "bare_argon2id",
      [](benchmark::State& state) {
        const std::string passphrase = kPassphrase;
        std::array<std::uint8_t, 16> salt{};
        std::array<std::uint8_t, 32> out{};
        for (auto _ : state) {
          require(platform::fill_random(salt).has_value(), "random salt");
          // The cost parameters are the constants of the recovery code, so a change to them moves
          // the floor as well, and the goal of 1.05 still measures what the export adds to one
          // derivation.
          const int rc =
              argon2id_hash_raw(spatial::kRecoveryIterations, spatial::kRecoveryMemoryKib,
                                spatial::kRecoveryParallelism, passphrase.data(), passphrase.size(),
                                salt.data(), salt.size(), out.data(), out.size());
          require(rc == ARGON2_OK, "argon2id_hash_raw");
        }
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(12);
  registry.rows.push_back({"recovery export", "one bare argon2id_hash_raw, same parameters",
                           "recovery_export", "bare_argon2id", 1.05, false});
}

// Measures how far one put raises the resident memory above what is held before the call, and
// prints it beside the payload's compact size. The flag chooses the shape of the payload.
bool run_put_memory_probe(bool integers) {
  auto repository = open_repository();
  json::Value payload =
      integers ? integer_payload(kArtifactPayloadBytes) : artifact_payload(kArtifactPayloadBytes);
  // Measured now because the payload is moved away on the next line.
  const std::size_t payload_bytes = *json::compact_json_size(payload);
  nlohmann::json args = put_args("memory-1", std::move(payload));
  // The arguments are built first, so the payload they hold belongs to the baseline and only the
  // growth during the call counts.
  reset_peak_rss();
  const std::size_t before = current_rss();
  auto answer = repository->call("spatial_artifact_put", std::move(args));
  const std::size_t peak = peak_rss();
  require(answer.has_value(), "artifact put failed");
  // Both values are unsigned, so a peak at or below the baseline prints 0 instead of wrapping
  // round to a huge number.
  std::printf("peak_rss_growth %zu payload %zu\n", peak > before ? peak - before : 0,
              payload_bytes);
  return true;
}

}  // namespace vk::bench
