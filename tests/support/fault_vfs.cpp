#include "support/fault_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

#include "common/fatal.hpp"
#include "platform/database_files.hpp"

namespace vk::testing {
namespace {

enum class Call { Read, Write, Sync, Truncate };

// The state of the one FaultVfs. Plain atomics: SQLite calls in from any
// connection's thread.
std::atomic<bool> registered{false};
std::atomic<std::uint64_t> call_count{0};
std::atomic<std::uint64_t> failure_count{0};
std::atomic<std::uint64_t> fail_from{0};  // 0: no fault armed
std::atomic<bool> fail_persistent{false};
std::atomic<IoFault> fail_kind{IoFault::IoError};
std::atomic<bool> reads_counted{true};

sqlite3_vfs* wrapped = nullptr;
sqlite3_vfs fault_vfs{};

// SQLite allocates szOsFile bytes per open file: this header, then the
// wrapped VFS's own file right behind it.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

// SQLITE_OK, or the error this call is to fail with.
int next_call(Call call) {
  if (call == Call::Read && !reads_counted.load()) return SQLITE_OK;
  const std::uint64_t n = call_count.fetch_add(1) + 1;
  const std::uint64_t from = fail_from.load();
  if (from == 0 || n < from || (n > from && !fail_persistent.load())) return SQLITE_OK;
  failure_count.fetch_add(1);
  // As a kill would: nothing more reaches the file, nothing is cleaned up.
  if (fail_kind.load() == IoFault::Crash) std::_Exit(kCrashExitCode);
  const bool full = fail_kind.load() == IoFault::DiskFull && call != Call::Read;
  if (full) return SQLITE_FULL;
  switch (call) {
    case Call::Read:
      return SQLITE_IOERR_READ;
    case Call::Write:
      return SQLITE_IOERR_WRITE;
    case Call::Sync:
      return SQLITE_IOERR_FSYNC;
    case Call::Truncate:
      return SQLITE_IOERR_TRUNCATE;
  }
  return SQLITE_IOERR;
}

int fault_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xClose(real);
}

int fault_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = next_call(Call::Read); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xRead(real, buffer, amount, offset);
}

int fault_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = next_call(Call::Write); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xWrite(real, buffer, amount, offset);
}

int fault_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = next_call(Call::Truncate); rc != SQLITE_OK) return rc;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xTruncate(real, size);
}

int fault_sync(sqlite3_file* file, int flags) {
  // Counted, but not passed on: what reaches the disk after a power loss is
  // beyond these tests, and a real fsync per commit would make a walk over
  // hundreds of faults crawl on a busy machine.
  (void)file, (void)flags;
  return next_call(Call::Sync);
}

int fault_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileSize(real, size);
}

int fault_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xLock(real, level);
}

int fault_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnlock(real, level);
}

int fault_check_reserved_lock(sqlite3_file* file, int* reserved) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xCheckReservedLock(real, reserved);
}

int fault_file_control(sqlite3_file* file, int op, void* argument) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileControl(real, op, argument);
}

int fault_sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSectorSize(real);
}

int fault_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xDeviceCharacteristics(real);
}

int fault_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int fault_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmLock(real, offset, count, flags);
}

void fault_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  real->pMethods->xShmBarrier(real);
}

int fault_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xShmUnmap(real, remove);
}

int fault_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  // Memory-mapped reads would bypass xRead; decline them so every read counts.
  (void)file, (void)offset, (void)amount;
  *out = nullptr;
  return SQLITE_OK;
}

int fault_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  (void)file, (void)offset, (void)page;
  return SQLITE_OK;
}

const sqlite3_io_methods fault_methods = {
    3,
    fault_close,
    fault_read,
    fault_write,
    fault_truncate,
    fault_sync,
    fault_file_size,
    fault_lock,
    fault_unlock,
    fault_check_reserved_lock,
    fault_file_control,
    fault_sector_size,
    fault_device_characteristics,
    fault_shm_map,
    fault_shm_lock,
    fault_shm_barrier,
    fault_shm_unmap,
    fault_fetch,
    fault_unfetch,
};

int fault_open(sqlite3_vfs* /*vfs*/, sqlite3_filename name, sqlite3_file* file, int flags,
               int* out_flags) {
  auto* fault_file = reinterpret_cast<FaultFile*>(file);
  fault_file->base.pMethods = nullptr;
  fault_file->real = reinterpret_cast<sqlite3_file*>(fault_file + 1);
  const int rc = wrapped->xOpen(wrapped, name, fault_file->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even after a failed open.
  if (fault_file->real->pMethods != nullptr) fault_file->base.pMethods = &fault_methods;
  return rc;
}

}  // namespace

FaultVfs::FaultVfs() {
  check_invariant(!registered.exchange(true), "one FaultVfs at a time");
  // The default the program's connections would have without this one.
  platform::check_database_file_opens();
  wrapped = sqlite3_vfs_find(nullptr);
  check_invariant(wrapped != nullptr, "SQLite has no default VFS");
  // The wrapped VFS's own functions serve everything but opening; they see
  // this VFS as theirs, so it carries the wrapped one's data and limits.
  fault_vfs = *wrapped;
  fault_vfs.pNext = nullptr;
  fault_vfs.zName = kName.data();
  fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + wrapped->szOsFile;
  fault_vfs.xOpen = fault_open;
  count();
  check_invariant(sqlite3_vfs_register(&fault_vfs, 1) == SQLITE_OK, "FaultVfs registration");
}

FaultVfs::~FaultVfs() {
  disarm();
  reads_counted.store(true);
  sqlite3_vfs_unregister(&fault_vfs);
  sqlite3_vfs_register(wrapped, 1);
  registered.store(false);
}

void FaultVfs::count() {
  fail_from.store(0);
  call_count.store(0);
  failure_count.store(0);
}

void FaultVfs::fail_at(std::uint64_t n, IoFault fault, bool persistent) {
  check_invariant(n > 0, "calls are counted from 1");
  fail_from.store(0);
  call_count.store(0);
  failure_count.store(0);
  fail_kind.store(fault);
  fail_persistent.store(persistent);
  fail_from.store(n);
}

void FaultVfs::disarm() { fail_from.store(0); }

void FaultVfs::count_reads(bool counted) { reads_counted.store(counted); }

std::uint64_t FaultVfs::calls() const { return call_count.load(); }

std::uint64_t FaultVfs::failures() const { return failure_count.load(); }

}  // namespace vk::testing
