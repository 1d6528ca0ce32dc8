#include "platform/file_identity.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

using vk::testing::TempDir;

TEST(EntryKind, TellsFilesFoldersLinksAndAbsence) {
  TempDir dir;
  vk::testing::write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(*entry_kind(dir / "file"), EntryKind::RegularFile);
  EXPECT_EQ(*entry_kind(dir / "folder"), EntryKind::Directory);
  EXPECT_EQ(*entry_kind(dir / "link"), EntryKind::Link);
  EXPECT_EQ(*entry_kind(dir / "dangling"), EntryKind::Link);
  EXPECT_EQ(*entry_kind(dir / "absent"), EntryKind::Missing);
  // A file in place of a folder on the way is an error, not "missing".
  EXPECT_FALSE(entry_kind(dir / "file" / "below").has_value());
}

TEST(CanonicalPath, ResolvesLinksAndFailsWhenMissing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
  auto resolved = canonical_path(dir / "alias");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, *canonical_path(dir / "real"));
  EXPECT_FALSE(canonical_path(dir / "absent"));
}

TEST(ParentComponent, FoundAnywhereInThePath) {
  EXPECT_TRUE(has_parent_component("/a/../b"));
  EXPECT_TRUE(has_parent_component("../b"));
  EXPECT_FALSE(has_parent_component("/a/..b/c"));
  EXPECT_FALSE(has_parent_component("/a/b"));
}

TEST(FileUrl, EncodesEverythingThatCouldChangeTheUrl) {
  struct Case {
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"/data/db.sqlite", "file:///data/db.sqlite"},
      {"/a b/c?d#e%f", "file:///a%20b/c%3Fd%23e%25f"},
      {"/x&mode=rwc/y", "file:///x%26mode%3Drwc/y"},
      {"/\xc3\xa9t\xc3\xa9", "file:///%C3%A9t%C3%A9"},
      {"/keep-._~", "file:///keep-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url(c.path).value_or("<none>"), c.url) << c.path;
  EXPECT_FALSE(file_url("relative/path"));
}

}  // namespace
}  // namespace vk::platform
