// The checks inside SQLite's opens of a database's files, on plain SQLite
// databases: what SQLite finds at the main file's name or at a companion's is
// refused unless it is a regular file, and for a companion unless it has one
// name; nothing is followed, waited on or written elsewhere.
#include "platform/database_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#include "support/fifo_release.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// One connection, opened as the store opens its read-write connection.
class Database {
 public:
  explicit Database(const fs::path& path) {
    check_database_file_opens();
    opened_ = sqlite3_open_v2(path.string().c_str(), &db_,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { sqlite3_close_v2(db_); }

  [[nodiscard]] bool run(const char* sql) {
    return opened_ == SQLITE_OK && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The rows of t, or none when they cannot be read.
  [[nodiscard]] std::string rows() {
    std::string out = "<unreadable>";
    if (opened_ != SQLITE_OK) return out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT group_concat(x) FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  int opened_ = SQLITE_ERROR;
};

#ifndef _WIN32
bool make_socket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}
#endif

class DatabaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Database made(database_);
    ASSERT_TRUE(
        made.run("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  }

  vk::testing::TempDir dir_;
  const fs::path database_ = dir_.path() / "db";
  const fs::path outside_ = dir_.path() / "outside";
};

// At each name SQLite opens, each kind of entry that is not a file of the
// database's own: the database cannot be read, and the file outside is as it
// was. A link in place of the main file names the database itself, moved
// aside: SQLite would read it through the link.
TEST_F(DatabaseFiles, WhatIsNotAFileOfItsOwnIsRefusedWhereSQLiteOpensIt) {
  vk::testing::write_file(outside_, "keep");
  // An arrangement that needs a link reports whether the system could make it.
  struct Kind {
    const char* name;
    std::function<bool(const fs::path& at, const fs::path& outside)> make;
  };
  std::vector<Kind> kinds = {
      {"a second name of a file outside",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_hard_link(outside, at);
         return true;
       }},
      {"a link to a file outside",
       [](const fs::path& at, const fs::path& outside) {
         return vk::testing::make_link(outside, at);
       }},
      {"a folder", [](const fs::path& at, const fs::path&) { return fs::create_directory(at); }},
#ifndef _WIN32
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; }},
      {"a socket", [](const fs::path& at, const fs::path&) { return make_socket(at); }},
#endif
  };
  bool made_all = true;
  for (const char* suffix : {"-journal", "-wal", "-shm", ""}) {
    for (const auto& kind : kinds) {
      const bool main_file = std::string(suffix).empty();
      // The main file may have a second name; that case has a test of its own.
      if (main_file && std::string(kind.name) == "a second name of a file outside") continue;
      SCOPED_TRACE(std::string("db") + suffix + " is " + kind.name);
      const fs::path at = database_.string() + suffix;
      const fs::path kept = dir_.path() / "kept-db";
      if (main_file) fs::rename(database_, kept);
      if (!kind.make(at, main_file ? kept : outside_)) {
        made_all = false;
      } else {
        // The win32 VFS takes an entry of no size, a folder included, for no
        // journal at all, and never opens it.
        const bool no_journal =
            kWindows && std::string(suffix) == "-journal" && std::string(kind.name) == "a folder";
        vk::testing::FifoRelease release(at);
        {
          Database database(database_);
          EXPECT_EQ(database.rows(), no_journal ? "1" : "<unreadable>");
        }
        EXPECT_FALSE(release.finish()) << "SQLite waited on the FIFO";
        EXPECT_EQ(vk::testing::read_file(outside_), "keep");
      }
      std::error_code error;
      fs::remove(at, error);
      for (const char* companion : {"-wal", "-shm"}) fs::remove(database_.string() + companion);
      if (main_file) fs::rename(kept, database_);
      EXPECT_EQ(Database(database_).rows(), "1");
    }
  }
  if (!made_all) GTEST_SKIP() << vk::testing::kNoLinks;
}

// A hard-link backup of the database file leaves it with a second name: it
// is still the database, read and written under either name.
TEST_F(DatabaseFiles, TheMainFileMayHaveASecondName) {
  const fs::path backup = dir_.path() / "backup";
  fs::create_hard_link(database_, backup);
  {
    Database database(database_);
    ASSERT_TRUE(database.run("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(database.rows(), "1,2");
  }
  EXPECT_EQ(Database(backup).rows(), "1,2");
}

}  // namespace
}  // namespace vk::platform
