#pragma once
// Walks I/O faults over a spatial command, as SQLite tests itself: for every
// N up to the number of reads, writes, syncs and truncates (or only writes,
// syncs and truncates) a faultless run of the command makes, a run in which
// the Nth fails (support/fault_vfs.hpp). Every attempt starts from the same
// bytes on disk, so it makes the same calls as the faultless run up to its
// fault. Each must commit whole or answer INTEGRITY and leave the database as
// it was; the repository must stay usable (or answer INTEGRITY without
// writing); and the same command, run again without faults, must succeed.
//
// A test derives from FaultWalkTest, seeds the repository with `prepare` and
// calls `walk` with the command; each fault mode is a test of its own, so
// that they run side by side.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "spatial/command_fixture.hpp"
#include "support/fault_vfs.hpp"
#include "support/temp_dir.hpp"

namespace vk::spatial::testing {

using vk::testing::FaultVfs;
using vk::testing::IoFault;

// How the Nth call fails: once (a passing I/O error), or from there on (a
// disk that stays full; reads fail as I/O errors).
struct FaultMode {
  const char* name;
  IoFault fault;
  bool persistent;
};
inline void PrintTo(const FaultMode& mode, std::ostream* out) { *out << mode.name; }
inline constexpr std::array<FaultMode, 2> kFaultModes{
    {{"IoErrorOnce", IoFault::IoError, false}, {"DiskFullFromThen", IoFault::DiskFull, true}}};

// Registered before the app opens anything and dropped after it has closed
// everything.
struct WithFaultVfs {
  FaultVfs vfs_;
};

// The database's rows, table by table, with the columns that hold random
// bytes (nonces, ciphertexts and their checksums, a migration backup's
// among them) reduced to their length.
using Dump = std::vector<std::string>;

// Parameterized by the fault mode: instantiate with kFaultModes.
class FaultWalkTest : protected WithFaultVfs,
                      public SpatialCommandTest,
                      public ::testing::WithParamInterface<FaultMode> {
 protected:
  // What an operation starts from: the repository seeded and locked again.
  void prepare(const std::function<void()>& seed) {
    unlock();
    if (HasFatalFailure()) return;
    seed();
    lock();
    pristine_ = vk::testing::read_file(database());
    ASSERT_FALSE(std::filesystem::exists(database().string() + "-wal"));
  }

  void restore() {
    lock();
    // Closing folded the journal back in; a journal left here would be
    // replayed over the restored file.
    for (const char* companion : {"-wal", "-shm"}) {
      ASSERT_FALSE(std::filesystem::exists(database().string() + companion)) << companion;
    }
    vk::testing::write_file(database(), pristine_);
  }

  Dump dump() {
    auto root = stored_key();
    auto database_key = derive_database_key(root->span());
    auto connection = store::Connection::open("file:" + database().string() + "?mode=ro",
                                              store::Connection::kReadOnlyFlags);
    EXPECT_TRUE(connection);
    const SecretBytes hex = store::secret_hex_from_key(
        store::DatabaseKey(database_key->data(), store::kDatabaseKeySize));
    EXPECT_TRUE(store::apply_key_pragmas(*connection, hex));
    Dump rows;
    std::vector<std::string> tables;
    {
      auto listed =
          connection->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
      while (listed && listed->step().value_or(false)) tables.emplace_back(listed->column_text(0));
    }
    for (const auto& table : tables) {
      auto statement = connection->prepare("SELECT * FROM \"" + table + "\"");
      EXPECT_TRUE(statement) << table;
      if (!statement) continue;
      while (statement->step().value_or(false)) {
        std::string row = table;
        for (int i = 0; i < statement->column_count(); ++i) {
          const std::string name = sqlite3_column_name(statement->handle(), i);
          row += '|';
          if (statement->column_type(i) == store::kColumnBlob) {
            row += "blob:" + std::to_string(statement->column_blob(i).size());
          } else if (name == "ciphertext_checksum" ||
                     (table == "spatial_migration_backups" && name == "checksum")) {
            row += "checksum";
          } else if (statement->column_is_null(i)) {
            row += "NULL";
          } else {
            row += statement->column_text(i);
          }
        }
        rows.push_back(std::move(row));
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  bool unlocked() {
    return call("spatial_repository_status") == CallResult(std::string(kUnlockedState));
  }

  struct Walk {
    // The operation starts from the restored, locked repository (else from
    // the restored repository, unlocked).
    bool from_locked = false;
    // Only writes, syncs and truncates are counted and failed: for an
    // operation that first reads the whole database (an unlock), whose
    // reads are not what is being walked.
    bool writes_only = false;
    // A second answer a failed attempt may give besides INTEGRITY: for
    // operations whose guards refuse on any failed read (the migration's
    // stage prerequisites and rollback guards answer CONFLICT then).
    std::string_view also_refused;
  };

  // Walks faults over `run`: every N from 1 to the number of calls a
  // faultless run makes, in this test's mode.
  void walk(const char* name, Walk how, const std::function<CallResult()>& run) {
    SCOPED_TRACE(name);
    restore();
    if (!how.from_locked) unlock();
    vfs_.count_reads(!how.writes_only);
    // Unlocking changes no row, so every attempt starts from these.
    const Dump before = dump();
    vfs_.count();
    const CallResult reference = run();
    const std::uint64_t calls = vfs_.calls();
    ASSERT_TRUE(reference) << reference.error();
    ASSERT_GT(calls, 0U);
    const Dump committed = dump();

    const FaultMode& mode = GetParam();
    for (std::uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(mode.name) + ": call " + std::to_string(n) + " of " +
                   std::to_string(calls));
      restore();
      if (!how.from_locked) unlock();
      vfs_.fail_at(n, mode.fault, mode.persistent);
      const CallResult attempt = run();
      vfs_.disarm();
      // The same calls in the same order as the faultless run, up to the
      // fault: every fault is reached.
      ASSERT_GT(vfs_.failures(), 0U) << "the fault was never reached";

      const Dump after = dump();
      if (attempt) {
        ASSERT_EQ(after, committed) << "answered, but not committed whole";
      } else {
        // Every storage failure reaches the caller as INTEGRITY.
        if (how.also_refused.empty() || attempt.error() != how.also_refused) {
          ASSERT_EQ(attempt.error(), kIntegrityJson);
        }
        ASSERT_TRUE(after == before || after == committed)
            << "failed, and changed part of the database";
      }
      if (unlocked()) {
        const auto listed = call("spatial_project_list", {{"ownerId", "any-owner"}});
        ASSERT_TRUE(listed || listed.error() == kIntegrityJson) << listed.error();
        if (!listed) {
          ASSERT_EQ(dump(), after) << "answered INTEGRITY, but wrote";
        }
      }

      const CallResult again = run();
      ASSERT_TRUE(again) << "the next attempt failed: " << again.error();
      ASSERT_EQ(dump(), committed);
    }
  }

  std::string pristine_;
};

}  // namespace vk::spatial::testing
