/*
 * Runs the spatial store's start-up step, and the path and file checks beside it, against real
 * folders, links and files in temporary directories. The fixture builds an app around an
 * application-data path and hands its handle to setup; the tests then look at the returned result,
 * at what is on disk and at the state registered with the app. The other tests call helpers
 * directly: staging cleanup, link and folder checks, names of the database's side files and UTF-8
 * validity.
 */
#include "spatial/setup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/utf8.hpp"
#include "framework/invoke.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/file_checks.hpp"
#include "spatial/spatial_commands.hpp"
#include "spatial/spatial_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace vk::spatial {
namespace {

namespace fs = std::filesystem;
using vk::testing::TempDir;
using vk::testing::write_file;

class SpatialSetup : public ::testing::Test {
 protected:
  // Each call adds a fresh app at the back of the list, and app() returns that latest one, so
  // app() must not be used before the first call. Earlier apps live on until the fixture is
  // destroyed.
  Expected<void, std::string> run_setup(const std::optional<fs::path>& app_data) {
    apps_.push_back(vk::testing::make_test_app(table_, app_data));
    return setup_spatial_repository(apps_.back()->handle(), credentials_);
  }
  framework::App& app() { return *apps_.back(); }

  TempDir root_;
  // Only a path: nothing creates this folder here, so setup finds it absent unless a test makes it
  // first. The initialiser reads root_, which must stay declared above.
  fs::path app_data_ = root_ / "com.velkor.orvane";
  std::shared_ptr<platform::InMemoryCredentialStore> credentials_ =
      std::make_shared<platform::InMemoryCredentialStore>();
  framework::CommandTable table_ = spatial_command_table();
  std::vector<std::unique_ptr<framework::App>> apps_;
};

TEST_F(SpatialSetup, EmptyRootGetsItsFoldersAndALockedStateButNoDatabase) {
  ASSERT_TRUE(run_setup(app_data_));
  EXPECT_TRUE(fs::is_directory(app_data_ / "spatial" / "temporary"));
  EXPECT_FALSE(fs::exists(app_data_ / "spatial" / "zudud-aziri.db"));
  const auto& state = app().states().state<SpatialRepositoryState>();
  EXPECT_EQ(state.database_path, app_data_ / "spatial" / "zudud-aziri.db");
  EXPECT_EQ(state.temporary_dir, app_data_ / "spatial" / "temporary");
  // Read before the status command below runs, so the count covers setup alone: it may neither
  // read nor write a credential.
  EXPECT_EQ(credentials_->reads() + credentials_->writes(), 0);
  EXPECT_EQ(
      *framework::invoke(app(), "spatial_repository_status", nlohmann::json::object(), "main"),
      R"({"state":"LOCKED"})");
}

TEST_F(SpatialSetup, UnsafeLayoutsFailInitialization) {
  struct Case {
    const char* what;
    void (*arrange)(const fs::path& app_data, const fs::path& elsewhere);
  };
  const std::vector<Case> cases = {
      {"application-data folder is a link",
       [](const fs::path& a, const fs::path& e) {
         fs::create_directories(e);
         fs::create_directory_symlink(e, a);
       }},
      {"spatial folder is a link",
       [](const fs::path& a, const fs::path& e) {
         fs::create_directories(a);
         fs::create_directories(e);
         fs::create_directory_symlink(e, a / "spatial");
       }},
      {"temporary folder is a link",
       [](const fs::path& a, const fs::path& e) {
         fs::create_directories(a / "spatial");
         fs::create_directories(e);
         fs::create_directory_symlink(e, a / "spatial" / "temporary");
       }},
      {"spatial is a file",
       [](const fs::path& a, const fs::path&) {
         fs::create_directories(a);
         write_file(a / "spatial", "x");
       }},
      {"database is a folder",
       [](const fs::path& a, const fs::path&) {
         fs::create_directories(a / "spatial" / "zudud-aziri.db");
       }},
      {"database is a link",
       [](const fs::path& a, const fs::path& e) {
         fs::create_directories(a / "spatial");
         write_file(e, "x");
         fs::create_symlink(e, a / "spatial" / "zudud-aziri.db");
       }},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path app_data = root / "app";
    c.arrange(app_data, root / "elsewhere");
    auto result = run_setup(app_data);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), kInitializationFailed) << c.what;
    // A refused layout must register no state, or commands would find a repository whose setup had
    // failed.
    EXPECT_EQ(app().states().try_state<SpatialRepositoryState>(), nullptr) << c.what;
  }
}

TEST_F(SpatialSetup, MissingApplicationDataOrParentComponents) {
  auto unavailable = run_setup(std::nullopt);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), kAppDataUnavailable);
  // operator/ joins without normalising, so ".." reaches setup as a component of its own. Resolved
  // by its text the path would be root_/b, which the last check shows was not created.
  auto dotted = run_setup(root_ / "a" / ".." / "b");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error(), kInitializationFailed);
  EXPECT_FALSE(fs::exists(root_ / "b"));
}

TEST_F(SpatialSetup, AStateRegisteredEarlierStays) {
  // run_setup builds the app and runs setup in one go, so this test makes its own app to register
  // a state in between.
  auto owned = vk::testing::make_test_app(table_, app_data_);
  framework::App& app = *owned;
  ASSERT_TRUE(app.states().manage(std::make_unique<SpatialRepositoryState>(
      "/first/spatial/zudud-aziri.db", "/first/spatial/temporary", nullptr)));
  ASSERT_TRUE(setup_spatial_repository(app.handle(), credentials_));
  EXPECT_EQ(app.states().state<SpatialRepositoryState>().temporary_dir,
            fs::path("/first/spatial/temporary"));
}

TEST_F(SpatialSetup, StagingLeftoversAreRemovedAndNothingElse) {
  const fs::path temporary = app_data_ / "spatial" / "temporary";
  fs::create_directories(temporary);
  write_file(temporary / ".spatial-staging-", "empty suffix");
  write_file(temporary / ".spatial-staging-file", "x");
  fs::create_directory(temporary / ".spatial-staging-dir");
  write_file(temporary / ".spatial-staging-dir" / "inner", "kept");
  write_file(root_ / "target", "survives");
  // The target lies outside the folder, which tells removing the link from following it: the link
  // must go while the target keeps its text.
  fs::create_symlink(root_ / "target", temporary / ".spatial-staging-link");
  write_file(temporary / "unrelated", "kept");
  write_file(temporary / ".spatial-staging", "too short");
  // The name has the staging prefix, but 0xff never occurs in UTF-8, and a name that is not valid
  // text must stay.
  write_file(temporary / std::string(".spatial-staging-\xff"), "not UTF-8");

  ASSERT_TRUE(run_setup(app_data_));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temporary))
    left.push_back(entry.path().filename().string());
  // directory_iterator promises no order. std::string compares bytes as unsigned, so the name
  // ending in 0xff sorts after the one ending in "dir".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".spatial-staging", ".spatial-staging-dir",
                                            std::string(".spatial-staging-\xff"), "unrelated"}));
  EXPECT_EQ(vk::testing::read_file(root_ / "target"), "survives");
  EXPECT_TRUE(fs::exists(temporary / ".spatial-staging-dir" / "inner"));
}

TEST(StagingCleanup, TemporaryFolderReplacedByALinkFailsAndDeletesNothing) {
  TempDir root;
  fs::create_directories(root / "real");
  write_file(root / "real" / ".spatial-staging-x", "x");
  fs::create_directory_symlink(root / "real", root / "temporary");
  // Following the link would delete the staging file in the real folder, so the call must fail
  // before it removes anything.
  auto result = remove_stale_staging_entries(root / "temporary");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), SpatialErrorCode::Integrity);
  EXPECT_TRUE(fs::exists(root / "real" / ".spatial-staging-x"));
  EXPECT_FALSE(remove_stale_staging_entries(root / "absent"));
}

TEST(StoreFileChecks, PathsThatMustNotBeLinksOrFolders) {
  TempDir root;
  write_file(root / "file", "x");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "file", root / "file-link");
  fs::create_directory_symlink(root / "dir", root / "dir-link");
  // A check that follows links would take this for an absent path, which is accepted as a store
  // file; the link itself has to be examined.
  fs::create_symlink(root / "nowhere", root / "dangling");
  write_file(root / "named-twice", "x");
  fs::create_hard_link(root / "named-twice", root / "second-name");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
#endif
  struct Case {
    const char* name;
    bool store_file_ok;
    bool store_dir_ok;
    bool real_dir_ok;
  };
  const std::vector<Case> cases = {
      {"absent", true, true, false},
      {"file", true, false, false},
      {"dir", false, true, true},
      {"file-link", false, false, false},
      {"dir-link", false, false, false},
      {"dangling", false, false, false},
      {"file/below", false, false, false},
      {"second-name", true, false, false},
#ifndef _WIN32
      // Refused where SQLite opens it, without waiting on it.
      {"fifo", true, false, false},
#endif
  };
  for (const auto& c : cases) {
    const fs::path path = root / c.name;
    // The two checks come before ensure_store_directory because that call creates "absent".
    // Afterwards both answers for that row would flip: a folder is no store file, but it is a real
    // folder.
    EXPECT_EQ(static_cast<bool>(check_store_file_path(path)), c.store_file_ok) << c.name;
    EXPECT_EQ(static_cast<bool>(check_not_reparse_point(path, false)), c.real_dir_ok) << c.name;
    EXPECT_EQ(static_cast<bool>(ensure_store_directory(path)), c.store_dir_ok) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(root / "absent"));  // created by ensure_store_directory
  // With true as the second argument an absent path passes; with false, as in the loop, it is
  // refused.
  EXPECT_TRUE(check_not_reparse_point(root / "still-absent", true));
}

TEST(StoreFileChecks, SiblingsAppendToTheWholeName) {
  // SQLite names its side files by adding to the whole file name, so the suffix follows ".db"
  // instead of replacing it.
  const auto siblings = build_store_file_siblings("/a/spatial/zudud-aziri.db");
  EXPECT_EQ(siblings[0], fs::path("/a/spatial/zudud-aziri.db-wal"));
  EXPECT_EQ(siblings[1], fs::path("/a/spatial/zudud-aziri.db-shm"));
  EXPECT_EQ(siblings[2], fs::path("/a/spatial/zudud-aziri.db-journal"));
}

TEST(StoreFileChecks, Utf8Validity) {
  // The valid rows take one to four bytes per character. The refused ones are a byte that starts
  // no sequence, overlong forms of "/" in two and three bytes, the surrogate U+D800, U+110000 just
  // past the last code point, and sequences cut short.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xc3", false},
      {"\xe2\x82", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
}

}  // namespace
}  // namespace vk::spatial
