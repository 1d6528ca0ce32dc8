/*
 * Builds the fixtures that benchmarks run on and takes the readings they report. A Repository
 * drives the application through its command entry point, or goes beneath it to the store
 * connection while holding the same locks. RawDatabase and RawStatement call SQLite directly on an
 * encrypted file, given a path and key such as database_path and database_key return. Payload
 * builders produce repeatable JSON of a chosen size, and the last functions read memory and
 * processor use from the system. A failed check ends the process through fail, so callers handle
 * no errors except those from Repository::call.
 */
#include "harness.hpp"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>

#include "common/hex.hpp"
#include "framework/invoke.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/setup.hpp"
#include "spatial/spatial_state.hpp"
#include "store/connection.hpp"
#include "store/local_store.hpp"

namespace vk::bench {

// std::exit runs static destructors but does not unwind the stack, so destructors of the caller's
// local fixtures do not run.
void fail(std::string_view what) {
  std::cerr << "vk-bench: " << what << '\n';
  std::exit(2);
}

// app_ is declared last in the class, so the folder, credential store and command table exist
// before it is built and outlive it on destruction.
Repository::Repository() : app_(vk::testing::make_test_app(table_, dir_.path())) {
  auto set_up = spatial::setup_spatial_repository(app_->handle(), credentials_);
  require(set_up.has_value(), "the spatial setup hook failed");
}

Expected<std::string, std::string> Repository::call(std::string_view command, nlohmann::json args) {
  return framework::invoke(*app_, command, std::move(args), std::string("main"));
}

std::string Repository::call_ok(std::string_view command, nlohmann::json args) {
  auto answer = call(command, std::move(args));
  if (!answer) fail(std::string(command) + " failed: " + answer.error());
  return std::move(*answer);
}

void Repository::unlock() {
  // The whole answer text is compared, so a command that succeeds but reports another state also
  // ends the run.
  require(call_ok("spatial_project_unlock") == R"({"state":"UNLOCKED"})", "unlock");
}

void Repository::lock() {
  require(call_ok("spatial_project_lock") == R"({"state":"LOCKED"})", "lock");
}

// Takes the state lock first, then the store lock, and keeps both until `work` returns. The
// repository must be unlocked. `work` must not call exec, query_int or with_store, which would ask
// for the same locks again.
void Repository::with_store(const std::function<void(store::Connection&)>& work) {
  auto& state = app_->states().state<spatial::SpatialRepositoryState>();
  auto hold = spatial::lock_spatial_state(state);
  require(hold->has_value(), "the repository is locked");
  auto connection = store::lock_repository_store(*(*hold)->store);
  work(*connection);
}

void Repository::exec(const std::string& sql) {
  with_store([&](store::Connection& connection) {
    auto done = connection.execute_batch(sql);
    if (!done) fail("SQL failed: " + done.error().text + " in " + sql.substr(0, 200));
  });
}

// Reads the first column of the first row only; a step error and an empty result both end the run.
std::int64_t Repository::query_int(const std::string& sql) {
  std::int64_t value = 0;
  with_store([&](store::Connection& connection) {
    auto statement = connection.prepare(sql);
    require(statement.has_value(), "cannot prepare " + sql);
    auto row = statement->step();
    require(row.has_value() && *row, "no row from " + sql);
    value = statement->column_int64(0);
  });
  return value;
}

void Repository::create_project(const std::string& project_id) {
  call_ok("spatial_project_create", {{"input",
                                      {{"projectId", project_id},
                                       {"ownerId", kOwnerId},
                                       {"organizationId", nullptr},
                                       {"title", "Riverside campus"},
                                       {"propertyProgram", "residential"},
                                       {"locale", "en-IN"},
                                       {"displayUnit", "metre"},
                                       {"createdAt", "2024-02-29T08:15:00Z"}}}});
}

// The ids and revision number are fixed, and the row names kProjectId whichever projects were
// created.
void Repository::seed_revision() {
  const std::string hash(64, 'a');
  exec(
      "INSERT INTO spatial_revisions (id, project_id, revision_number, schema_version, "
      "content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state, "
      "provenance_digest, engine_provenance_json, author_json, reason, created_at) VALUES ('" +
      std::string(kRevisionId) + "', '" + kProjectId + "', 1, 2, '" + hash +
      "', '{}', '[\"c1\"]', 'VERIFIED', '" + hash +
      "', '{}', '{\"id\":\"u\",\"kind\":\"user\"}', 'seed', '2024-02-29T08:15:00Z')");
}

SecretBytes Repository::database_key() {
  auto& state = app_->states().state<spatial::SpatialRepositoryState>();
  auto hold = spatial::lock_spatial_state(state);
  // The hold lasts through the derivation, so the root key cannot be dropped by a lock command
  // while it is being read.
  require(hold->has_value(), "the repository is locked");
  auto key = spatial::derive_database_key((*hold)->root_key.span());
  require(key.has_value(), "database key derivation");
  return std::move(*key);
}

const std::filesystem::path& Repository::database_path() {
  return app_->states().state<spatial::SpatialRepositoryState>().database_path;
}

std::string key_hex(const SecretBytes& key) {
  std::string out;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : key.span()) {
    // High half first, so the byte 0x3f becomes "3f".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

RawDatabase::RawDatabase(const std::filesystem::path& path, const SecretBytes& key,
                         bool store_settings) {
  // Without the create flag a missing file is an error instead of a new empty database. NOMUTEX
  // means one thread at a time may use the connection.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
    fail("cannot open " + path.string());
  // The key must be set before anything reads the file, and the cipher settings must follow before
  // the first page is decrypted. The journal statement touches the file, so it comes after both.
  // The x'...' form passes the key bytes as they are, with no passphrase derivation.
  exec(("PRAGMA key = \"x'" + key_hex(key) + "'\"").c_str());
  exec(store::kCipherSettingsSql);
  if (store_settings) {
    exec(store::kJournalSql);
    exec(store::kSettingsSql);
  }
}

RawDatabase::~RawDatabase() { sqlite3_close_v2(db_); }

void RawDatabase::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before SQLite's buffer is freed, and fail does not return.
    std::string text = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    fail("bare SQL failed: " + text);
  }
}

std::vector<std::string> RawDatabase::column_texts(const char* sql) {
  RawStatement statement(*this, sql);
  // Each text is copied into the vector because the view dies at the next step.
  std::vector<std::string> rows;
  while (statement.step()) rows.emplace_back(statement.column_text(0));
  return rows;
}

RawStatement::RawStatement(RawDatabase& db, const char* sql) {
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
    fail(std::string("cannot prepare: ") + sqlite3_errmsg(db.handle()));
}

RawStatement::~RawStatement() { sqlite3_finalize(stmt_); }

// Parameter indexes start at 1. SQLITE_STATIC makes no copy, so the caller's bytes must stay alive
// and unchanged until the parameter is bound again or the statement is reset through reset(); the
// same holds for blob.
void RawStatement::text(int index, std::string_view value) {
  require(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_STATIC) == SQLITE_OK,
          "bind text");
}

void RawStatement::blob(int index, std::span<const std::uint8_t> value) {
  require(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_STATIC) == SQLITE_OK,
          "bind blob");
}

void RawStatement::int64(int index, std::int64_t value) {
  require(sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK, "bind integer");
}

bool RawStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(std::string("bare step failed: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

// sqlite3_reset alone keeps the bindings; clearing them lets go of the caller's buffers, and a
// parameter not bound again reads as NULL.
void RawStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Column indexes start at 0. The span points into SQLite's memory and is valid until the next
// step, reset or finalize.
std::span<const std::uint8_t> RawStatement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::string_view RawStatement::column_text(int index) const {
  // The text is fetched before its length, since fetching may convert the value and change its
  // byte count.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

// Expects at least 3 bytes. Odd sizes are met exactly and even ones fall one short: 9 and 10 both
// give four elements, "[0,1,2,3]", which is 9 bytes. Taking i % 10 keeps every element to one
// digit.
json::Value integer_payload(std::size_t compact_bytes) {
  // "[d,d,...,d]": two bytes per element and one for the closing bracket.
  const std::size_t count = (compact_bytes - 1) / 2;
  json::Value::array_t elements;
  elements.reserve(count);
  for (std::size_t i = 0; i < count; ++i) elements.emplace_back(static_cast<std::uint64_t>(i % 10));
  return json::Value(std::move(elements));
}

json::Value artifact_payload(std::size_t compact_bytes) {
  // {"data":"...","format":"png"}
  const std::size_t overhead = std::string_view(R"({"data":"","format":"png"})").size();
  // The empty object takes 26 bytes, so a request for 100 leaves 74 characters of text, and 26 or
  // less is refused.
  require(compact_bytes > overhead, "payload too small");
  std::string data(compact_bytes - overhead, 'A');
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A xorshift generator with a fixed seed gives the same text on every run. The seed must not be
  // zero, or the state would stay zero. The low six bits pick one of the 64 characters.
  std::uint32_t state = 2463534242U;
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = kAlphabet[state & 63U];
  }
  return json::Value::object({{"data", std::move(data)}, {"format", "png"}});
}

namespace {

// Returns bytes, although the kernel prints kB: "VmRSS: 1234 kB" gives 1234 * 1024 = 1263616. The
// extra 1 in the substr skips the colon.
std::size_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      std::istringstream numbers(line.substr(field.size() + 1));
      std::size_t kib = 0;
      numbers >> kib;
      return kib * 1024;
    }
  }
  fail("no " + std::string(field) + " in /proc/self/status");
}

}  // namespace

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 sets the peak (VmHWM) back to the current resident size. The flush pushes the write
  // out before the check, so a refusal by the kernel shows in good().
  clear << "5";
  clear.flush();
  require(clear.good(), "cannot reset the peak resident set (/proc/self/clear_refs)");
}

namespace {

std::pair<double, long> process_usage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

}  // namespace

// The starting reading is taken here, so construct this right before the timed loop; setup done
// after it would be counted.
ProcessUsage::ProcessUsage() { std::tie(cpu_seconds_, switches_) = process_usage(); }

void ProcessUsage::report(benchmark::State& state) const {
  const auto [cpu, switches] = process_usage();
  // At least one iteration is assumed, which avoids dividing by zero. For example, 0.5 s of
  // processor time over 1000 iterations shows as 500 cpu_us.
  const double iterations =
      static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["cpu_us"] = (cpu - cpu_seconds_) * 1e6 / iterations;
  state.counters["switches"] = static_cast<double>(switches - switches_) / iterations;
}

std::size_t current_rss() { return status_kib("VmRSS"); }
// The highest value since the last reset_peak_rss, or since the process started if there was none.
std::size_t peak_rss() { return status_kib("VmHWM"); }

}  // namespace vk::bench
