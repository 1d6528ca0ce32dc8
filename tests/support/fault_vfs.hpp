#pragma once
// A SQLite VFS of our own for tests that fail I/O on purpose, as SQLite's own
// tests do: it wraps the default VFS (the one whose opens
// platform/database_files.hpp checks), counts the reads, writes, syncs
// and truncates of every file that SQLite opens through it (database,
// journal; not the shared-memory index), and fails the Nth of them with an
// I/O error or with "disk full", or ends the process in its place (a crash
// walk, run in a child process).
//
// While a FaultVfs exists it is the process's default VFS, so every
// connection opened without naming a VFS goes through it; destroying it makes
// the wrapped VFS the default again (connections still open keep working).
// One at a time. The counters and the armed fault are shared by all threads.
#include <cstdint>
#include <string_view>

namespace vk::testing {

enum class IoFault {
  IoError,   // SQLITE_IOERR_READ, _WRITE, _FSYNC or _TRUNCATE, after the call
  DiskFull,  // SQLITE_FULL for writes, syncs and truncates; reads fail as IoError
  Crash,     // the process ends at once (exit code kCrashExitCode) in place of the call
};

// The exit code of a process that IoFault::Crash ended.
inline constexpr int kCrashExitCode = 86;

class FaultVfs {
 public:
  static constexpr std::string_view kName = "vk-fault";

  FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;
  ~FaultVfs();

  // Counts from zero with no fault armed.
  void count();
  // Counts from zero; the `n`th call from now (1-based) fails with `fault`,
  // and with `persistent` every call after it as well (a disk that stays
  // full), until `disarm` or the next arming.
  void fail_at(std::uint64_t n, IoFault fault, bool persistent);
  // No further faults; counting goes on.
  void disarm();
  // With `counted` false (the default is true), reads are neither counted
  // nor failed from now on: the calls are then what an operation writes.
  void count_reads(bool counted);

  // The calls counted since `count` or `fail_at`.
  [[nodiscard]] std::uint64_t calls() const;
  // The calls failed since `fail_at`.
  [[nodiscard]] std::uint64_t failures() const;
};

}  // namespace vk::testing
