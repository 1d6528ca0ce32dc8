#include "store/local_store.hpp"

#include <cstdio>
#include <string>

#include "platform/path_text.hpp"
#include "store/connection.hpp"

namespace vk::store {
namespace {

void report_unfolded_journal(const std::filesystem::path& database_path, const StoreError& error) {
  const auto name = platform::utf8_path(database_path);
  std::string line = "local store: the write-ahead log could not be folded into ";
  line += name ? *name : std::string("the database file");
  line += " (";
  line += error.message();
  line += "); the file is complete only together with its -wal file\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// What a look at the database's files sees; none when one of them cannot be
// looked at, which counts as a change.
std::optional<LocalStore::Files> look_at_files(const std::filesystem::path& database_path) {
  LocalStore::Files files;
  std::size_t at = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path path = database_path;
    path += suffix;
    auto status = platform::entry_status(path);
    if (!status) return std::nullopt;
    files[at++] = *status;
  }
  return files;
}

}  // namespace

LocalStore::~LocalStore() {
  // A read-only connection can neither copy the journal back nor let the last
  // close do it while it is open, so the pool goes first.
  pool.reset();
  auto hold = connection.lock();
  if (!hold->is_open()) return;
  if (access != StoreAccess::ReadWrite) {
    hold->close();
    return;
  }
  // Closing the last connection would fold the journal in as well, but says
  // nothing when it cannot; a failed checkpoint leaves the file and its
  // journal whole together, which the next opening reads, but the file alone
  // is then not a complete copy, and whoever copies it must know.
  auto folded = checkpoint_journal(*hold);
  hold->close();
  if (!folded) report_unfolded_journal(database_path, folded.error());
}

StoreHold lock_repository_store(LocalStore& store) {
  auto hold = store.connection.lock();
  if (store.key.size() != kDatabaseKeySize) return hold;
  // A connection that failed mid-way may refuse every page from then on;
  // nothing of it is worth keeping, since every transaction ended with it.
  bool stale = hold->suspect();
  const bool view = store.access != StoreAccess::ReadWrite;
  std::optional<LocalStore::Files> files;
  if (view) {
    // Looked at before the opening, so that a change during it is seen at
    // the next hold.
    files = look_at_files(store.database_path);
    stale = stale || !files || !store.files_seen || *files != *store.files_seen;
  }
  if (!stale) return hold;
  auto fresh =
      open_store_connection(store.database_path, DatabaseKey(store.key.data(), kDatabaseKeySize),
                            view ? view_access(store.database_path) : store.access);
  if (fresh) {
    *hold = std::move(*fresh);
    if (view) store.files_seen = files;
  }
  return hold;
}

}  // namespace vk::store
