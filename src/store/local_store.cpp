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

}  // namespace

LocalStore::~LocalStore() {
  // A read-only connection can neither copy the journal back nor let the last
  // close do it while it is open, so the pool goes first.
  pool.reset();
  auto hold = connection.lock();
  if (!hold->is_open()) return;
  if (access == StoreAccess::Snapshot) {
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
  if (hold->suspect() && store.key.size() == kDatabaseKeySize) {
    // A connection that failed mid-way may refuse every page from then on;
    // nothing of it is worth keeping, since every transaction ended with it.
    auto fresh = open_store_connection(
        store.database_path, DatabaseKey(store.key.data(), kDatabaseKeySize), store.access);
    if (fresh) *hold = std::move(*fresh);
  }
  return hold;
}

}  // namespace vk::store
