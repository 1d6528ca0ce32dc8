/*
 * Runs the data-folder functions against a real filesystem, including the arrangements they must
 * refuse. A fixture test usually prepares a root from a host that supplies the application-data
 * path, then hands the root's canonical path to the functions that create or locate subfolders.
 * The fixture path runs through a link, so a mix-up between the given and the canonical path
 * shows. Refusals are checked against kStore through is_store_error. Table tests take a new
 * temporary folder for each case, so one case's links and files can't reach the next.
 */
#include "whatsapp/data_folders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "test_bridge_host.hpp"

namespace vk::whatsapp {
namespace {

using testing::FolderBridgeHost;
using vk::testing::TempDir;
namespace fs = std::filesystem;

// An application-data folder below a temporary folder, reached through a
// linked parent so that its path and its canonical path differ.
class DataFolders : public ::testing::Test {
 protected:
  // Nothing below "real" is made here, so the first preparation has to create "roaming" as well as
  // the last folder.
  DataFolders() {
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "via");
  }

  [[nodiscard]] fs::path app_data() const { return dir_ / "via/roaming/com.velkor.orvane"; }
  // Only the temporary folder is resolved, because it exists already; fs::canonical over the whole
  // path would throw before the first preparation. The rest is spelled with "real", so
  // ".../via/roaming/x" corresponds to ".../real/roaming/x".
  [[nodiscard]] fs::path canonical_app_data() const {
    return fs::canonical(dir_.path()) / "real/roaming/com.velkor.orvane";
  }
  [[nodiscard]] FolderBridgeHost host() const { return {std::nullopt, app_data()}; }

  TempDir dir_;
};

// Success and a different error give different failure texts, so a failing table case tells which
// of the two happened.
template <class T>
::testing::AssertionResult is_store_error(const Expected<T, BridgeError>& result) {
  if (result.has_value()) return ::testing::AssertionFailure() << "succeeded";
  if (result.error() != kStore) return ::testing::AssertionFailure() << result.error();
  return ::testing::AssertionSuccess();
}

TEST_F(DataFolders, FirstUseCreatesTheFolderAndItsParents) {
  ASSERT_FALSE(fs::exists(app_data()));
  const auto root = prepare_connector_data_root(host());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(fs::is_directory(app_data()));
  // The root keeps both spellings: the host's path with "via" left in it, and the resolved one
  // with "real".
  EXPECT_EQ(root->path, app_data());
  EXPECT_EQ(root->canonical_path, canonical_app_data());
  EXPECT_TRUE(root->identity.fd.valid());
  EXPECT_TRUE(verify_connector_data_root(*root).has_value());
  // A second preparation finds the same directory.
  const auto again = prepare_connector_data_root(host());
  ASSERT_TRUE(again.has_value());
  // Compares the directories themselves; equal paths would also hold for a folder replaced under
  // the same name.
  EXPECT_TRUE(platform::same_directory(root->identity, again->identity));
}

TEST_F(DataFolders, PrepareRefusals) {
  EXPECT_TRUE(
      is_store_error(prepare_connector_data_root(FolderBridgeHost(std::nullopt, std::nullopt))));
  // The folder itself a link, even to a real directory.
  fs::create_directories(dir_ / "real/roaming");
  // The target is a proper directory, so the link is the only thing left to refuse.
  fs::create_directory(dir_ / "real/target");
  fs::create_directory_symlink(dir_ / "real/target", app_data());
  EXPECT_TRUE(is_store_error(prepare_connector_data_root(host())));
  // Removes the link and not its target, which frees the name for the file below.
  fs::remove(app_data());
  // A file in its place.
  vk::testing::write_file(app_data(), "x");
  EXPECT_TRUE(is_store_error(prepare_connector_data_root(host())));
}

TEST_F(DataFolders, VerifyNoticesAFolderMovedOrReplaced) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"renamed and replaced by a new directory",
       [](const fs::path& folder) {
         // The renamed directory stays alive under ".old", so the directory created next can't be
         // given its identity.
         fs::rename(folder, folder.string() + ".old");
         fs::create_directory(folder);
       }},
      {"moved elsewhere",
       [](const fs::path& folder) { fs::rename(folder, folder.string() + ".old"); }},
      {"replaced by a link to itself moved",
       [](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".old");
         // Following this link leads back to the very directory that was prepared, so comparing
         // identities through the link would find a match. The link has to be noticed as well.
         fs::create_directory_symlink(folder.string() + ".old", folder);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const FolderBridgeHost local(std::nullopt, dir / "app-data");
    const auto root = prepare_connector_data_root(local);
    ASSERT_TRUE(root.has_value()) << c.label;
    // Passing before the change ties the failure after it to the change alone.
    ASSERT_TRUE(verify_connector_data_root(*root).has_value()) << c.label;
    c.change(dir / "app-data");
    EXPECT_TRUE(is_store_error(verify_connector_data_root(*root))) << c.label;
  }
}

TEST_F(DataFolders, EnsureCreatesTheTwoOuterFoldersOnly) {
  const auto root = prepare_connector_data_root(host());
  ASSERT_TRUE(root.has_value());
  ASSERT_TRUE(ensure_connector_data_folders(root->canonical_path).has_value());
  EXPECT_TRUE(fs::is_directory(app_data() / "whatsapp-auth"));
  EXPECT_TRUE(fs::is_directory(app_data() / "whatsapp-web-cache"));
  // has_stored_whatsapp_session takes this folder's presence for a stored session, so creating it
  // here would report a session that was never stored.
  EXPECT_FALSE(fs::exists(app_data() / "whatsapp-auth/session-velkor"));
  // Again, with everything in place.
  EXPECT_TRUE(ensure_connector_data_folders(root->canonical_path).has_value());
  EXPECT_EQ(ensure_data_subfolder(root->canonical_path, "whatsapp-auth").value_or(""),
            canonical_app_data() / "whatsapp-auth");
}

TEST_F(DataFolders, FolderTable) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> arrange;  // given the canonical folder
  };
  // Each arrangement spoils a single name and leaves the rest usable or absent, so the refusal can
  // only come from that name.
  const std::vector<Case> refused = {
      {"whatsapp-auth a link inside",
       [](const fs::path& d) {
         // The target lies within the data folder: a link is refused for being a link, not just
         // for leading out.
         fs::create_directory(d / "inside");
         fs::create_directory_symlink(d / "inside", d / "whatsapp-auth");
       }},
      {"whatsapp-auth a link outside",
       [](const fs::path& d) {
         fs::create_directory_symlink(d.parent_path(), d / "whatsapp-auth");
       }},
      {"whatsapp-auth a dangling link",
       [](const fs::path& d) { fs::create_directory_symlink(d / "none", d / "whatsapp-auth"); }},
      {"whatsapp-auth a file",
       [](const fs::path& d) { vk::testing::write_file(d / "whatsapp-auth", ""); }},
      {"whatsapp-web-cache a file",
       [](const fs::path& d) { vk::testing::write_file(d / "whatsapp-web-cache", ""); }},
      {"whatsapp-web-cache a link inside",
       [](const fs::path& d) {
         fs::create_directory(d / "inside");
         fs::create_directory_symlink(d / "inside", d / "whatsapp-web-cache");
       }},
      {"session folder a link",
       [](const fs::path& d) {
         // whatsapp-auth is a real directory here, so the check has to reach one level further
         // down to find the link.
         fs::create_directories(d / "whatsapp-auth/real-session");
         fs::create_directory_symlink(d / "whatsapp-auth/real-session",
                                      d / "whatsapp-auth/session-velkor");
       }},
      {"session folder a file",
       [](const fs::path& d) {
         fs::create_directory(d / "whatsapp-auth");
         vk::testing::write_file(d / "whatsapp-auth/session-velkor", "");
       }},
  };
  for (const Case& c : refused) {
    TempDir dir;
    const FolderBridgeHost local(std::nullopt, dir / "app-data");
    const auto root = prepare_connector_data_root(local);
    ASSERT_TRUE(root.has_value()) << c.label;
    c.arrange(root->canonical_path);
    // The session entry is checked although this call doesn't create it when it is absent.
    EXPECT_TRUE(is_store_error(ensure_connector_data_folders(root->canonical_path))) << c.label;
  }
}

TEST_F(DataFolders, SubfolderNeedsARealBase) {
  vk::testing::write_file(dir_ / "real/file", "");
  EXPECT_TRUE(is_store_error(ensure_data_subfolder(dir_ / "real/absent", "whatsapp-auth")));
  // "via" leads to a real directory, yet a base that is itself a link is refused; callers have to
  // pass the canonical path.
  EXPECT_TRUE(is_store_error(ensure_data_subfolder(dir_ / "via", "whatsapp-auth")));
  EXPECT_TRUE(is_store_error(ensure_data_subfolder(dir_ / "real/file", "whatsapp-auth")));
  // A folder made through "via" would turn up here, so this shows that the refusal came before any
  // creation.
  EXPECT_FALSE(fs::exists(dir_ / "real/whatsapp-auth"));
}

TEST_F(DataFolders, SessionPathCreatesNothing) {
  const auto root = prepare_connector_data_root(host());
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(connector_session_path(root->canonical_path).value_or(""),
            canonical_app_data() / "whatsapp-auth/session-velkor");
  // The path was given although its parent doesn't exist yet; only the base has to be there, as
  // the next check shows.
  EXPECT_FALSE(fs::exists(app_data() / "whatsapp-auth"));
  EXPECT_TRUE(is_store_error(connector_session_path(dir_ / "real/absent")));
}

TEST_F(DataFolders, StoredSessionIsTheSessionFolder) {
  auto stored = has_stored_whatsapp_session(host());
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(*stored);
  EXPECT_TRUE(fs::is_directory(app_data()));  // a status query creates the folder
  EXPECT_FALSE(fs::exists(app_data() / "whatsapp-auth"));

  fs::create_directories(app_data() / "whatsapp-auth/session-velkor");
  stored = has_stored_whatsapp_session(host());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored);

  // Frees the name so that a link can take the place of the real session folder.
  fs::remove(app_data() / "whatsapp-auth/session-velkor");
  fs::create_directory(app_data() / "whatsapp-auth/elsewhere");
  fs::create_directory_symlink(app_data() / "whatsapp-auth/elsewhere",
                               app_data() / "whatsapp-auth/session-velkor");
  // A link in the session's place is an error, neither "stored" nor "not stored", so callers can't
  // mistake it for an absent session.
  EXPECT_TRUE(is_store_error(has_stored_whatsapp_session(host())));
  EXPECT_TRUE(
      is_store_error(has_stored_whatsapp_session(FolderBridgeHost(std::nullopt, std::nullopt))));
}

TEST(EnsureNotLink, OnlyALinkOrAnUnreadableEntryFails) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  vk::testing::write_file(dir / "file", "");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  EXPECT_TRUE(ensure_not_link(dir / "folder").has_value());
  EXPECT_TRUE(ensure_not_link(dir / "file").has_value());
  // A name not yet taken passes, so the check can be made ahead of creation.
  EXPECT_TRUE(ensure_not_link(dir / "absent").has_value());
  EXPECT_TRUE(is_store_error(ensure_not_link(dir / "link")));
  // The lookup fails because a regular file stands where a directory is needed (ENOTDIR), which
  // must not be taken for plain absence.
  EXPECT_TRUE(is_store_error(ensure_not_link(dir / "file/below")));
}

}  // namespace
}  // namespace vk::whatsapp
