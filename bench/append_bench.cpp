// The revision rows: one append of the typical snapshot through the command
// driver beside inserting the same rows bare, and a stream of small appends
// beside a stream of bare appends of the same rows (the revision, its command
// and the head, one transaction each) on the same file. The older floor of
// bare single-row transactions stays as information: the distance to it is
// the schema's own cost (three tables and their indexes per append).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "benches.hpp"
#include "common/sha256.hpp"
#include "handoff_pool.hpp"
#include "harness.hpp"
#include "json/canonical.hpp"
#include "json/compact.hpp"
#include "snapshots.hpp"
#include "spatial/revision_fixture.hpp"

namespace vk::bench {
namespace {

using spatial::testing::BuiltRevision;
using spatial::testing::CommandSpec;
using spatial::testing::RevisionSpec;

// The bare rows live under a project of their own, so the floor's chain and head never meet those
// of the command's project. The three statements below spell the same id as a literal, so the
// constant and the SQL must change together.
constexpr const char* kFloorProjectId = "prj-floor";

// Only what differs from one append to the next is a parameter. ?3 and ?4, the parent's id and
// hash, stay unbound for the first revision, and SQLite reads an unbound parameter as NULL.
constexpr const char* kInsertRevisionSql =
    "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, "
    "parent_content_hash, schema_version, content_hash, normalized_snapshot_json, "
    "ordered_command_ids_json, verification_state, provenance_digest, engine_provenance_json, "
    "author_json, reason, migration_report_json, created_at) "
    "VALUES (?1, 'prj-floor', ?2, ?3, ?4, 2, ?5, ?6, ?7, 'DRAFT', ?8, "
    "'{\"build\":7,\"engine\":\"vk-layout\"}', '{\"kind\":\"user\",\"id\":\"owner-7\"}', "
    "'Surveyed the north wing', NULL, '2024-03-01T10:00:00Z')";
// ?1 is used twice, as the command's id and as its idempotency key, so a fresh id also brings a
// fresh key. ?3 is the parent's content hash and stays NULL for the first revision.
constexpr const char* kInsertCommandSql =
    "INSERT INTO spatial_commands (id, project_id, result_revision_id, ordinal, actor_json, "
    "user_id, device_id, idempotency_key, base_revision_hash, type, schema_version, "
    "normalized_payload_json, payload_hash, created_at) "
    "VALUES (?1, 'prj-floor', ?2, 0, '{\"kind\":\"user\",\"id\":\"owner-7\"}', 'owner-7', "
    "'device-1', ?1, ?3, 'revision.set-verification', 1, "
    "'{\"verificationState\":\"MEASURED\"}', ?4, '2024-03-01T10:00:00Z')";
// An UPDATE that matches no row is no error in SQLite, so the project must exist before the first
// bare append; open_with_projects sees to that.
constexpr const char* kUpdateHeadSql =
    "UPDATE astro_vastu_projects SET active_revision_id = ?1, active_revision_hash = ?2, "
    "active_revision_number = ?3, updated_at = '2024-03-01T10:00:00Z' WHERE id = 'prj-floor'";

// A snapshot with every collection emptied: the smallest revision there is.
json::Value small_snapshot() {
  json::Value snapshot = grown_snapshot(0, kSnapshotCapBytes);
  for (const char* collection : {"sites", "terrainSurfaces", "buildings", "levels", "spaces",
                                 "elements", "assetDefinitions", "assetInstances"}) {
    // An empty array is assigned instead of erasing the key, so the collection is still present in
    // the snapshot and in its texts.
    snapshot[collection] = json::Value::array();
  }
  return snapshot;
}

// One project's chain, extended one revision at a time.
class Chain {
 public:
  // The family is the first argument of the ids: revisions use family and commands use family + 1,
  // here 0x100 and 0x101. Two chains in one database therefore need families at least two apart.
  Chain(std::string project, std::uint64_t family)
      : project_(std::move(project)), family_(family) {}

  // The next revision's input (its parent is the last one built).
  BuiltRevision next(const json::Value& snapshot) {
    // Raised before use, so the first revision is number 1, and it has no parent because both
    // parent fields are still empty.
    ++number_;
    RevisionSpec spec;
    spec.owner = kOwnerId;
    spec.project = project_;
    spec.revision_id = spatial::testing::uuid7(static_cast<unsigned>(family_), number_);
    spec.number = static_cast<std::int64_t>(number_);
    spec.parent_id = parent_id_;
    spec.parent_hash = parent_hash_;
    spec.snapshot = snapshot;
    CommandSpec command;
    command.id = spatial::testing::uuid7(static_cast<unsigned>(family_ + 1), number_);
    command.key = "key-" + std::to_string(number_);
    spec.commands.push_back(std::move(command));
    BuiltRevision built = spatial::testing::build_revision(spec);
    require(!built.content_hash.empty(), "revision digest");
    // The chain moves on when a revision is built, not when it is stored. Everything built must
    // therefore be appended, in the order of building, or the next input names a parent that the
    // database does not hold.
    parent_id_ = spec.revision_id;
    parent_hash_ = built.content_hash;
    return built;
  }

  // Moves the input out of the built revision, which is spent afterwards; the chain already took
  // the content hash it needs in next().
  nlohmann::json args(BuiltRevision&& built) const {
    return {{"ownerId", kOwnerId}, {"projectId", project_}, {"input", std::move(built.input)}};
  }

  [[nodiscard]] std::uint64_t number() const { return number_; }
  [[nodiscard]] const std::optional<std::string>& parent_id() const { return parent_id_; }
  [[nodiscard]] const std::optional<std::string>& parent_hash() const { return parent_hash_; }

 private:
  std::string project_;
  std::uint64_t family_;
  // Number of the last revision built, 0 before the first.
  std::uint64_t number_ = 0;
  // Id and hash of the last revision built; both are set together, and empty only before the
  // first.
  std::optional<std::string> parent_id_;
  std::optional<std::string> parent_hash_;
};

// Both projects are created in one repository, so the command's appends and the bare ones write to
// the same database file.
std::unique_ptr<Repository> open_with_projects() {
  auto repository = std::make_unique<Repository>();
  repository->unlock();
  repository->create_project(kProjectId);
  repository->create_project(kFloorProjectId);
  return repository;
}

// State shared by the append benchmarks. Both chains carry on from one benchmark to the next: if
// the typical row ran once with its 40 appends, the small stream starts at revision 41. Members
// are initialized in declaration order, so each snapshot precedes its text, and the repository,
// declared first, is destroyed after the raw connection to its file.
struct AppendFixture {
  std::unique_ptr<Repository> repository = open_with_projects();
  json::Value typical = typical_snapshot();
  std::string typical_text = *json::to_compact_json(typical);
  json::Value small = small_snapshot();
  std::string small_text = *json::to_compact_json(small);
  Chain chain{kProjectId, 0x100};
  // The second connection to the repository's file, empty until bare_database() is first called.
  // The statements below are prepared on it.
  std::optional<RawDatabase> bare;
  // Declared after `bare`, so they are finalized before it closes.
  std::optional<RawStatement> revision_insert;
  std::optional<RawStatement> command_insert;
  std::optional<RawStatement> head_update;
  std::optional<RawStatement> begin;
  std::optional<RawStatement> commit;
  // The floor's one hand-off there and back, as every command makes one.
  HandoffPool pool;
  // Number of the last bare revision, 0 before the first; the row's id is derived from it.
  std::uint64_t floor_number = 0;
  // Parent of the next bare revision, read only from the second append on.
  std::string floor_parent_id;
  std::string floor_parent_hash;

  // Opened on first use with the repository's own path and key, so a run of the command's rows
  // alone has no second connection to the file.
  RawDatabase& bare_database() {
    if (!bare) bare.emplace(repository->database_path(), repository->database_key(), true);
    return *bare;
  }

  void append(BuiltRevision&& built) { call(chain.args(std::move(built))); }

  // Takes the arguments by value so that a caller can move a large input in. A refused append goes
  // to fail() with its error, so it cannot pass for a quick one.
  void call(nlohmann::json args) {
    auto answer = repository->call("spatial_revision_append", std::move(args));
    if (!answer) fail("append failed: " + answer.error());
  }

  // The floor's append: the content digest over the canonical text, then the
  // revision row, its command row and the head in one transaction.
  void bare_append(const json::Value& snapshot, const std::string& snapshot_text) {
    // The canonical text and its SHA-256 are made here, inside the timed call. The compact text
    // arrives ready made, so writing it is not part of this floor.
    bare_rows(sha256_hex(*json::to_canonical_json(snapshot)), snapshot_text);
  }

  // The same rows with a digest made beforehand: what any schema with these
  // three tables must write per append.
  void bare_rows(const std::string& digest, const std::string& snapshot_text) {
    ++floor_number;
    // The fixed part is 24 characters and the number adds 12 hex digits, so 36 and the terminator
    // fit in 40. Number 26 ends in 00000000001a.
    char id[40];
    std::snprintf(id, sizeof id, "01890a5d-ac96-7f00-8000-%012llx",
                  static_cast<unsigned long long>(floor_number));
    // The digest of the text alone could repeat; the chain's hashes must not.
    const std::string content_hash = sha256_hex(digest + id);
    // The suffix keeps the command's id apart from the revision's id, from which it is made.
    const std::string command_id = std::string(id) + "-c";
    RawDatabase& db = bare_database();
    // Prepared once, as a store keeps its statements (the transaction's too).
    if (!revision_insert) {
      // All five statements are prepared together, so testing the first one is enough. The cost
      // falls on the first bare append alone.
      revision_insert.emplace(db, kInsertRevisionSql);
      command_insert.emplace(db, kInsertCommandSql);
      head_update.emplace(db, kUpdateHeadSql);
      // A deferred transaction takes no lock when it begins; the first insert takes the write
      // lock.
      begin.emplace(db, "BEGIN DEFERRED");
      commit.emplace(db, "COMMIT");
    }
    // step() is expected to return false throughout, as none of these statements yields a row.
    // Each is reset after its step, because SQLite refuses new bindings on a statement that has
    // been stepped and not reset.
    require(!begin->step(), "begin");
    begin->reset();
    RawStatement& revision = *revision_insert;
    revision.text(1, id);
    revision.int64(2, static_cast<std::int64_t>(floor_number));
    // For revision 1 both parameters stay unbound and are stored as NULL. From revision 2 on both
    // are bound anew each time, so no older parent can linger from the previous append.
    if (floor_number > 1) {
      revision.text(3, floor_parent_id);
      revision.text(4, floor_parent_hash);
    }
    revision.text(5, content_hash);
    revision.text(6, snapshot_text);
    // A JSON array with the one command id, written by hand: the id holds only hex digits, hyphens
    // and a c, so nothing needs escaping.
    const std::string ids = "[\"" + command_id + "\"]";
    revision.text(7, ids);
    // The snapshot's digest also fills provenance_digest, and payload_hash in the command row, so
    // no further hashing enters the time.
    revision.text(8, digest);
    require(!revision.step(), "revision insert");
    revision.reset();
    RawStatement& command = *command_insert;
    command.text(1, command_id);
    command.text(2, id);
    // The base of the command is the parent's hash, the same value the revision row holds as its
    // parent hash.
    if (floor_number > 1) command.text(3, floor_parent_hash);
    command.text(4, digest);
    require(!command.step(), "command insert");
    command.reset();
    RawStatement& head = *head_update;
    head.text(1, id);
    head.text(2, content_hash);
    head.int64(3, static_cast<std::int64_t>(floor_number));
    require(!head.step(), "head update");
    head.reset();
    // The two inserts and the head update become visible and durable together here, so another
    // connection never sees the head name a missing revision.
    require(!commit->step(), "commit");
    commit->reset();
    // The parent is replaced only after the commit, so the next row refers to a revision that is
    // in the file.
    floor_parent_id = id;
    floor_parent_hash = content_hash;
  }
};

}  // namespace

void register_append_benchmarks(Registry& registry) {
  // A shared slot that is empty at first. Every benchmark and the teardown hold the same slot, so
  // the fixture is built by the first benchmark that runs and registering costs no database.
  auto fixture = std::make_shared<std::unique_ptr<AppendFixture>>();
  // Empties the slot explicitly, closing the database at teardown instead of whenever the last
  // lambda that holds the slot is destroyed.
  registry.teardowns.push_back([fixture] { fixture->reset(); });
  auto get = [fixture]() -> AppendFixture& {
    if (!*fixture) *fixture = std::make_unique<AppendFixture>();
    return **fixture;
  };

  benchmark::RegisterBenchmark("revision_append/typical",
                               [get](benchmark::State& state) {
                                 // The fixture is fetched before the loop, because the timer
                                 // starts with the first iteration and building the fixture must
                                 // not count.
                                 AppendFixture& f = get();
                                 for (auto _ : state) {
                                   // Building the revision, with its digest, is kept out of the
                                   // time; only wrapping the arguments and the command itself are
                                   // measured.
                                   state.PauseTiming();
                                   BuiltRevision built = f.chain.next(f.typical);
                                   state.ResumeTiming();
                                   f.append(std::move(built));
                                 }
                                 // Kilobytes of 1000 bytes: a text of 250,000 bytes is shown as
                                 // 250.
                                 state.counters["snapshot_KB"] =
                                     static_cast<double>(f.typical_text.size()) / 1e3;
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(40);
  benchmark::RegisterBenchmark("bare_rows_digest/typical",
                               [get](benchmark::State& state) {
                                 AppendFixture& f = get();
                                 for (auto _ : state) f.bare_append(f.typical, f.typical_text);
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(40);
  // The third and fourth strings repeat the names of the two benchmarks above, so renaming a
  // benchmark means changing its rows as well.
  registry.rows.push_back(
      {"spatial_revision_append of the typical snapshot",
       "bare insert of the same rows in one transaction + canonical write + SHA-256",
       "revision_append/typical", "bare_rows_digest/typical", 2.0, false});

  // A stream of appends one after another: the inputs are built before the
  // timed loop, so that building each (trees, digests) does not sit between
  // two appends, evicting the caches the next one would find warm, and the
  // timer is not paused and resumed around every sub-millisecond append.
  benchmark::RegisterBenchmark(
      "revision_append/small",
      [get](benchmark::State& state) {
        AppendFixture& f = get();
        std::vector<nlohmann::json> inputs;
        // The count is fixed at 300 below, so there is exactly one input per iteration and the
        // iterator in the loop never passes the end.
        inputs.reserve(static_cast<std::size_t>(state.max_iterations));
        for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
          inputs.push_back(f.chain.args(f.chain.next(f.small)));
        }
        auto input = inputs.begin();
        // Created after the inputs, so that the work of building them is not in the reported
        // usage.
        const ProcessUsage usage;
        for (auto _ : state) f.call(std::move(*input++));
        usage.report(state);
        state.counters["snapshot_KB"] = static_cast<double>(f.small_text.size()) / 1e3;
      })
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(300);
  benchmark::RegisterBenchmark(
      "bare_single_row_transaction",
      [get](benchmark::State& state) {
        AppendFixture& f = get();
        RawDatabase& db = f.bare_database();
        db.exec(
            "CREATE TABLE IF NOT EXISTS bench_rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
        // Prepared once and local to the run, so it is finalized while the fixture's connection is
        // still open. The table may remain from an earlier run, hence IF NOT EXISTS.
        RawStatement insert(db, "INSERT INTO bench_rows (body) VALUES (?1)");
        for (auto _ : state) {
          db.exec("BEGIN DEFERRED");
          insert.text(1, f.small_text);
          require(!insert.step(), "row insert");
          insert.reset();
          db.exec("COMMIT");
        }
      })
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(3000);
  benchmark::RegisterBenchmark("bare_rows/small",
                               [get](benchmark::State& state) {
                                 AppendFixture& f = get();
                                 // Made once for the whole run. Inside the loop bare_rows hashes
                                 // only this digest with the row's id, a hundred characters, not
                                 // the snapshot.
                                 const std::string digest =
                                     sha256_hex(*json::to_canonical_json(f.small));
                                 const ProcessUsage usage;
                                 for (auto _ : state) f.bare_rows(digest, f.small_text);
                                 usage.report(state);
                               })
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1000);
  benchmark::RegisterBenchmark(
      "bare_rows_handoff/small",
      [get](benchmark::State& state) {
        AppendFixture& f = get();
        const std::string digest = sha256_hex(*json::to_canonical_json(f.small));
        const ProcessUsage usage;
        for (auto _ : state) {
          // Capturing by reference is sound because run_there waits for the worker. The fixture's
          // floor state and statements are thus used by one thread at a time.
          f.pool.run_there([&f, &digest] { f.bare_rows(digest, f.small_text); });
        }
        usage.report(state);
      })
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(1000);
  registry.rows.push_back(
      {"appends per second, small revisions, one after another",
       "bare appends of the same rows (revision, command, head), one transaction each, same file, "
       "each handed to one worker thread of a minimal pool and waited for",
       "revision_append/small", "bare_rows_handoff/small", 0.7, true});
  Comparison same_thread{"appends per second, small revisions, one after another",
                         "the same bare appends on the benchmark's own thread (no hand-off)",
                         "revision_append/small",
                         "bare_rows/small",
                         0,
                         true};
  // The flag is set on a named value because the initializer above does not include it; the row is
  // then moved into the list.
  same_thread.information = true;
  registry.rows.push_back(std::move(same_thread));
  Comparison single_rows{"appends per second, small revisions, one after another",
                         "bare single-row transactions per second on the same file",
                         "revision_append/small",
                         "bare_single_row_transaction",
                         0,
                         true};
  single_rows.information = true;
  registry.rows.push_back(std::move(single_rows));
}

bool run_append_floor_memory_probe() {
  AppendFixture fixture;
  const json::Value snapshot = large_snapshot();
  const std::string text = *json::to_compact_json(snapshot);
  const std::string digest = sha256_hex(*json::to_canonical_json(snapshot));
  // Opens the connection before the baseline is read, so its memory is not counted. The statements
  // are still prepared inside the measured append.
  fixture.bare_database();
  reset_peak_rss();
  const std::size_t before = current_rss();
  fixture.bare_rows(digest, text);
  const std::size_t peak = peak_rss();
  // The sizes are unsigned, so a peak below the baseline is printed as 0 instead of wrapping to a
  // huge number.
  std::printf("peak_rss_growth %zu payload %zu\n", peak > before ? peak - before : 0, text.size());
  return true;
}

bool run_append_memory_probe() {
  auto repository = open_with_projects();
  // The chain is used directly, without the append fixture, so the typical and small snapshots and
  // their texts are never made in this process.
  Chain chain(kProjectId, 0x100);
  const json::Value snapshot = large_snapshot();
  // Asks only for the size of the compact text, so the probe does not hold a copy of that text.
  const std::size_t payload = *json::compact_json_size(snapshot);
  nlohmann::json args = chain.args(chain.next(snapshot));
  reset_peak_rss();
  const std::size_t before = current_rss();
  auto answer = repository->call("spatial_revision_append", std::move(args));
  // Read straight after the call, before the answer is examined or anything is printed, so that
  // later work cannot raise the peak.
  const std::size_t peak = peak_rss();
  if (!answer) fail("append failed: " + answer.error());
  std::printf("peak_rss_growth %zu payload %zu\n", peak > before ? peak - before : 0, payload);
  return true;
}

}  // namespace vk::bench
