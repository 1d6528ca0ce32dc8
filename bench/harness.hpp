#pragma once
// What every benchmark stands on: the application as the shell starts it
// over an in-memory credential store, a bare SQLCipher connection for the
// floors, the fixtures, resident-set readings, and the list of comparisons
// that the table is printed from.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/command_surface.hpp"
#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "framework/app.hpp"
#include "json/value.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vk::bench {

// A fixture that cannot be built leaves nothing worth measuring.
[[noreturn]] void fail(std::string_view what);
inline void require(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

inline constexpr const char* kOwnerId = "owner-7";
inline constexpr const char* kProjectId = "prj-0001";
inline constexpr const char* kRevisionId = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

// The application over a fresh application-data folder, set up but locked.
class Repository {
 public:
  Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  Expected<std::string, std::string> call(std::string_view command,
                                          nlohmann::json args = nlohmann::json::object());
  // The call must succeed; its answer is returned.
  std::string call_ok(std::string_view command, nlohmann::json args = nlohmann::json::object());

  void unlock();
  void lock();

  // Runs `work(connection)` on the open repository's store connection under
  // the holds a command takes.
  void with_store(const std::function<void(store::Connection&)>& work);
  void exec(const std::string& sql);
  [[nodiscard]] std::int64_t query_int(const std::string& sql);

  // A project of the fixtures' owner, created through its command, and a
  // first revision of the fixtures' project seeded by SQL, for the artifacts
  // to hang on.
  void create_project(const std::string& project_id);
  void seed_revision();

  // The open repository's database key (derived from the root key).
  [[nodiscard]] SecretBytes database_key();
  [[nodiscard]] const std::filesystem::path& database_path();

 private:
  testing::TempDir dir_;
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
  framework::CommandTable table_ = app::build_command_table();
  std::unique_ptr<framework::App> app_;
};

// A bare SQLCipher connection: open, raw key, the same cipher settings as the
// store's; with `store_settings` also WAL and the store's per-connection
// settings, so writes cost what the store's cost.
class RawDatabase {
 public:
  RawDatabase(const std::filesystem::path& path, const SecretBytes& key, bool store_settings);
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;
  ~RawDatabase();

  void exec(const char* sql);
  // The rows of a statement's first column, as text.
  std::vector<std::string> column_texts(const char* sql);
  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement of a RawDatabase, finalized when dropped.
class RawStatement {
 public:
  RawStatement(RawDatabase& db, const char* sql);
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;
  ~RawStatement();

  void text(int index, std::string_view value);
  void blob(int index, std::span<const std::uint8_t> value);
  void int64(int index, std::int64_t value);
  // Steps once: true when a row is there.
  bool step();
  void reset();
  [[nodiscard]] std::span<const std::uint8_t> column_blob(int index) const;
  [[nodiscard]] std::string_view column_text(int index) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The key as the raw-key statement wants it, 64 lower-case hex digits.
[[nodiscard]] std::string key_hex(const SecretBytes& key);

// An artifact payload of exactly `compact_bytes` bytes of compact JSON: an
// object with a format name and one long text, as an encoded image would be.
[[nodiscard]] json::Value artifact_payload(std::size_t compact_bytes);
// An artifact payload of `compact_bytes` bytes (give or take one) of compact
// JSON that is one array of small integers (0 to 9): the shape that costs a
// tree the most per byte.
[[nodiscard]] json::Value integer_payload(std::size_t compact_bytes);

// Resident-set readings of this process, in bytes. Resetting the peak needs
// Linux's clear_refs; it fails the run when the kernel refuses.
void reset_peak_rss();
[[nodiscard]] std::size_t current_rss();
[[nodiscard]] std::size_t peak_rss();

// The whole process's processor time and voluntary context switches (every
// thread's), from the start of a benchmark's timed loop to its end, shown
// per iteration as the counters "cpu_us" and "switches": where a row's
// wall-clock time goes, read without the noise of a busy machine.
class ProcessUsage {
 public:
  ProcessUsage();
  // Sets the two counters on `state`, per iteration.
  void report(benchmark::State& state) const;

 private:
  double cpu_seconds_ = 0;
  long switches_ = 0;
};

// One line of the table: an operation beside its floor and the goal of their
// ratio. For a rate the ratio is operation rate over floor rate (so floor
// time over operation time) and must reach the goal; otherwise it is
// operation time over floor time and must stay within it.
struct Comparison {
  std::string label;
  std::string floor_label;
  std::string operation_benchmark;
  std::string floor_benchmark;
  double goal = 1.0;
  bool rate = false;
  // When one iteration does this many items, times are shown per item.
  double per_item = 1.0;
  // Two readings shown side by side, with no ratio or goal.
  bool report_only = false;
  // The ratio shown, but no goal: a reading kept for comparison only.
  bool information = false;
  // Why the goal is what it is, shown under the table.
  std::string goal_note = std::string();
};

// A fixture built the first time a benchmark asks for it, once per process,
// so that a run filtered to other rows does not build it at all.
template <class T>
class Lazy {
 public:
  explicit Lazy(std::function<std::shared_ptr<T>()> make) : make_(std::move(make)) {}
  T& get() {
    if (!value_) value_ = make_();
    return *value_;
  }

 private:
  std::function<std::shared_ptr<T>()> make_;
  std::shared_ptr<T> value_;
};

// What the benchmark groups register: their rows, and how to drop their
// fixtures (repositories, files) before the process winds down, since the
// benchmark library keeps its closures until static destruction, when the
// database library has already shut down.
struct Registry {
  std::vector<Comparison> rows;
  std::vector<std::function<void()>> teardowns;
};

}  // namespace vk::bench
