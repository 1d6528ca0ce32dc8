/*
 * Runs the encrypted store against real files in a fresh temporary folder for each test that needs
 * one. Most tests build a database through open_store_connection, then reopen it, probe it with
 * prove_database_key or damage its bytes on disk. The probe is held to a stricter rule than the
 * open: it must tell a right key from a wrong one while leaving the database and its companions
 * byte for byte as they were. The integrity tests cover both the rules applied to the rows of a
 * check and a full check over a damaged file. Failures are compared by kind and by the exact JSON
 * of their details, so a changed detail string breaks these tests.
 */
#include "store/connection.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "support/links.hpp"

namespace vk::store {
namespace {

using testing::query_text;
using testing::test_key;
using vk::testing::read_file;
using vk::testing::TempDir;
using vk::testing::write_file;

// Makes a small database with one table and one row.
void make_database(const std::filesystem::path& path, const std::array<std::uint8_t, 32>& key) {
  auto connection = open_store_connection(path, key);
  // A failed ASSERT returns from this helper only; the calling test runs on and fails at its own
  // checks.
  ASSERT_TRUE(connection) << connection.error().message();
  ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('hello');"));
}

TEST(StoreConnection, LinksSqlCipherFour) {
  TempDir dir;
  const auto key = test_key(1);
  auto connection = open_store_connection(dir / "db", key);
  ASSERT_TRUE(connection);
  // Only the major version is compared, so a minor SQLCipher update passes.
  const std::string version = query_text(*connection, "PRAGMA cipher_version");
  EXPECT_EQ(version.substr(0, 2), "4.") << version;
}

TEST(StoreConnection, EncryptedWalAndReopensWithSameKey) {
  TempDir dir;
  const auto key = test_key(1);
  make_database(dir / "db", key);
  // A plain SQLite file starts with this text. SQLCipher keeps its salt in those first bytes
  // instead, so finding the text would mean the pages were stored unencrypted.
  EXPECT_EQ(read_file(dir / "db").find("SQLite format 3"), std::string::npos);
  auto connection = open_store_connection(dir / "db", key);
  ASSERT_TRUE(connection);
  // The WAL mode is recorded in the database, but settings such as foreign_keys and busy_timeout
  // belong to one connection. Reading them after a reopen shows that each open has to apply them
  // again.
  EXPECT_EQ(query_text(*connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(*connection, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(*connection, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(query_text(*connection, "PRAGMA secure_delete"), "1");
  EXPECT_EQ(query_text(*connection, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(query_text(*connection, "PRAGMA cipher_page_size"), "4096");
  EXPECT_EQ(query_text(*connection, "SELECT x FROM t"), "hello");
}

TEST(StoreConnection, WrongKeyIsAnIntegrityErrorAtTheProbe) {
  TempDir dir;
  make_database(dir / "db", test_key(1));
  auto connection = open_store_connection(dir / "db", test_key(2));
  // The open itself must fail, so a caller never holds a connection whose key is wrong and finds
  // out at its first query.
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind(), StoreErrorKind::Integrity);
  EXPECT_EQ(connection.error().message(), "local store integrity error");
  EXPECT_EQ(connection.error().details()->dump(), R"({"sqlite_code":"SQLITE_NOTADB"})");
}

TEST(KeyedConnection, ProvesTheKeyWithoutTouchingTheFiles) {
  TempDir dir;
  const auto key = test_key(3);
  make_database(dir / "db", key);
  // Keep a writer open so the -wal and -shm companions exist during the probe.
  auto writer = open_store_connection(dir / "db", key);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute_batch("INSERT INTO t VALUES ('in wal');"));
  // The snapshots come after the insert and before the probe, so any difference is the probe's
  // doing. The -shm is compared too because an ordinary WAL reader may update its read marks
  // there.
  const auto db = read_file(dir / "db");
  const auto wal = read_file(dir / "db-wal");
  const auto shm = read_file(dir / "db-shm");
  ASSERT_FALSE(wal.empty());
  EXPECT_TRUE(prove_database_key(dir / "db", key));
  EXPECT_EQ(read_file(dir / "db"), db);
  EXPECT_EQ(read_file(dir / "db-wal"), wal);
  EXPECT_EQ(read_file(dir / "db-shm"), shm);

  const auto wrong = prove_database_key(dir / "db", test_key(4));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().details()->dump(), R"({"sqlite_code":"SQLITE_NOTADB"})");
}

// SQLite takes a file without a whole page for a new database that any key
// opens, and opening it deletes its journal; so such a file proves nothing
// and is not opened, even when its journal would hold every page.
TEST(KeyedConnection, AFileShorterThanAPageProvesNoKeyAndIsLeftAsItIs) {
  TempDir dir;
  const auto key = test_key(8);
  const auto live = dir / "live.db";
  auto writer = open_store_connection(live, key);
  ASSERT_TRUE(writer);
  // With automatic checkpoints off and the writer kept open, the pages stay in the -wal. Closing
  // the last connection would fold them in and delete the journal this test copies.
  ASSERT_TRUE(writer->execute_batch(
      "PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  const std::string journal = read_file(dir / "live.db-wal");
  ASSERT_FALSE(journal.empty());

  const auto path = dir / "db";
  std::filesystem::path wal = path;
  wal += "-wal";
  // The largest size, 4095, is one byte short of the 4096-byte page.
  for (const std::size_t size : {0, 1, 100, 4095}) {
    write_file(path, std::string(size, '\0'));
    for (const bool with_journal : {false, true}) {
      if (with_journal) write_file(wal, journal);
      // The right key and a wrong one must get the same answer, which shows that the refusal rests
      // on the file's size and not on the key.
      for (const auto& probe_key : {key, test_key(9)}) {
        const auto result = prove_database_key(path, probe_key);
        ASSERT_FALSE(result) << size;
        EXPECT_EQ(result.error().kind(), StoreErrorKind::Integrity) << size;
        EXPECT_EQ(result.error().details()->dump(), R"({"kind":"empty_database_file"})");
      }
      EXPECT_EQ(read_file(path), std::string(size, '\0'));
      if (with_journal) {
        EXPECT_EQ(read_file(wal), journal);
      }
      EXPECT_FALSE(std::filesystem::exists(dir / "db-shm"));
    }
    // The journal from the second pass must go, or the next size would begin its pass without a
    // journal with one present.
    std::filesystem::remove(wal);
  }
}

TEST(KeyedConnection, RefusesMissingFoldersAndLinksAndCreatesNothing) {
  TempDir dir;
  const auto key = test_key(5);
  make_database(dir / "db", key);
  std::filesystem::create_directory(dir / "folder");
  std::vector<const char*> names{"absent", "folder"};
  const bool linked = vk::testing::make_link(dir / "db", dir / "link");
  if (linked) names.push_back("link");
  for (const char* name : names) {
    const auto result = prove_database_key(dir / name, key);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind(), StoreErrorKind::Integrity) << name;
    EXPECT_EQ(result.error().message(), "local store integrity error") << name;
    // These refusals carry no details, unlike a wrong key or a file that is too short.
    EXPECT_FALSE(result.error().details().has_value()) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  // The skip comes last so that the absent and folder cases are still checked where links can't be
  // made.
  if (!linked) GTEST_SKIP() << vk::testing::kNoLinks;
}

TEST(KeyedConnection, OddCharactersInFolderNamesOpenTheRightFile) {
  TempDir dir;
  const auto key = test_key(6);
  // These characters have a meaning in an SQLite URI. Left unescaped, "#" would cut the path short
  // and "c%41" would be read as "cA", so another file would be opened.
  std::vector<std::filesystem::path> folders{"b#frag", "c%41", "d e", "e&immutable=0",
                                             u8"f \u00e9\u4e2d\U0001F600"};
#ifndef _WIN32
  folders.emplace_back("a?mode=rwc");  // Windows allows no "?" in a name
#endif
  for (const auto& folder : folders) {
    const auto path = dir.path() / folder / "db";
    std::filesystem::create_directories(path.parent_path());
    make_database(path, key);
    EXPECT_TRUE(prove_database_key(path, key)) << folder;
    // A different key proves the probe opened this file and not some other.
    EXPECT_FALSE(prove_database_key(path, test_key(7))) << folder;
  }
}

TEST(IntegrityChecks, HealthyDatabasePasses) {
  TempDir dir;
  const auto key = test_key(8);
  make_database(dir / "db", key);
  auto connection = open_store_connection(dir / "db", key);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(check_store_integrity(*connection));
}

TEST(IntegrityChecks, RowRules) {
  const std::vector<std::string> none;
  // No rows means a healthy file; each row reports a problem. Three rows give row_count 3, and the
  // row text stays out of the details.
  EXPECT_TRUE(check_cipher_integrity_rows(none));
  const std::vector<std::string> three{"page 1", "page 2", "page 3"};
  const auto failed = check_cipher_integrity_rows(three);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreErrorKind::Integrity);
  EXPECT_EQ(failed.error().details()->dump(), R"({"kind":"cipher_integrity_check","row_count":3})");

  EXPECT_TRUE(check_integrity_first_row("ok"));
  // Only the exact text "ok" passes: a change of case, a trailing space or an empty row fails.
  for (const char* row : {"*** in database main ***", "OK", "ok ", ""}) {
    const auto result = check_integrity_first_row(row);
    ASSERT_FALSE(result) << row;
    EXPECT_EQ(result.error().details()->dump(), R"({"kind":"integrity_check"})");
  }
}

TEST(IntegrityChecks, DamagedPageFailsTheCipherCheck) {
  TempDir dir;
  const auto key = test_key(9);
  {
    auto connection = open_store_connection(dir / "db", key);
    ASSERT_TRUE(connection);
    // Fifty rows of 1000 bytes fill more than twelve pages. The truncating checkpoint moves them
    // into the main file, so no journal copy can stand in for the page damaged below.
    ASSERT_TRUE(connection->execute_batch(
        "CREATE TABLE t(x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
        "WHERE i < 50) INSERT INTO t SELECT randomblob(1000) FROM n; PRAGMA "
        "wal_checkpoint(TRUNCATE);"));
  }
  // Flip one byte in the middle of the third page.
  std::string bytes = read_file(dir / "db");
  ASSERT_GT(bytes.size(), 3 * 4096u);
  // Pages count from zero here: 2 * 4096 + 2000 is byte 10192, inside the third page (8192 to
  // 12287). XOR with a nonzero value is sure to change the byte.
  bytes[2 * 4096 + 2000] = static_cast<char>(bytes[2 * 4096 + 2000] ^ 0x5a);
  vk::testing::write_file(dir / "db", bytes);
  auto connection = open_store_connection(dir / "db", key);
  // The open is expected to succeed despite the damage; it takes the full check to find it.
  ASSERT_TRUE(connection);
  const auto result = check_store_integrity(*connection);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), StoreErrorKind::Integrity);
}

}  // namespace
}  // namespace vk::store

namespace vk::store {
namespace {

// A crash in the middle of a checkpoint leaves a main file whose pages are
// partly written while the journal still holds them whole.
TEST(KeyedConnection, ProvesTheKeyThroughTheJournalWhenTheMainFileIsTorn) {
  vk::testing::TempDir dir;
  const auto key = testing::test_key(21);
  const auto live = dir / "live.db";
  auto writer = open_store_connection(live, key);
  ASSERT_TRUE(writer);
  // The order matters: the first checkpoint puts t in the main file, then checkpoints are turned
  // off, so creating u leaves a whole newer copy of page 1 in the journal alone.
  ASSERT_TRUE(writer->execute_batch(
      "CREATE TABLE t(x); PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0; "
      "CREATE TABLE u(y); INSERT INTO u VALUES (1);"));
  // The files as the crash leaves them: no wal-index, page 1 torn.
  const auto crashed = dir / "crashed.db";
  std::filesystem::path crashed_wal = crashed;
  crashed_wal += "-wal";
  std::string main_file = vk::testing::read_file(live);
  const std::string journal = vk::testing::read_file(dir / "live.db-wal");
  ASSERT_FALSE(journal.empty());
  // Bytes 100 to 399 lie in page 1. The bytes before them stay whole, among them the salt
  // SQLCipher needs to derive its keys.
  for (std::size_t i = 100; i < 400; ++i) main_file[i] = static_cast<char>(main_file[i] ^ 0xa5);
  vk::testing::write_file(crashed, main_file);
  vk::testing::write_file(crashed_wal, journal);

  EXPECT_TRUE(prove_database_key(crashed, key));
  // A wrong key must still fail here, so the journal's presence alone proves nothing.
  const auto wrong = prove_database_key(crashed, testing::test_key(22));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), StoreErrorKind::Integrity);
  // The probe may read through the journal but must not repair the main file from it.
  EXPECT_EQ(vk::testing::read_file(crashed), main_file);
  EXPECT_EQ(vk::testing::read_file(crashed_wal), journal);

  // Without the journal's frames the torn file is refused.
  vk::testing::write_file(crashed_wal, "");
  EXPECT_FALSE(prove_database_key(crashed, key));
}

}  // namespace
}  // namespace vk::store
