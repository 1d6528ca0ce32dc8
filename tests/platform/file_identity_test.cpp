/*
 * Checks how entries on disk are told apart and how paths are compared and turned into URLs. The
 * tests of kinds, status, canonical paths and directory identity build real entries in a TempDir
 * of their own; those of parent components, URLs and containment work on path text and create
 * nothing. Where the machine cannot make links, a test either skips from that point on or leaves
 * out its link cases, so the checks that need no link still run.
 */
#include "platform/file_identity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/file_url_text.hpp"

#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

using vk::testing::make_link;
using vk::testing::TempDir;

TEST(EntryKind, TellsFilesFoldersLinksAndAbsence) {
  TempDir dir;
  vk::testing::write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(*entry_kind(dir / "file"), EntryKind::RegularFile);
  EXPECT_EQ(*entry_kind(dir / "folder"), EntryKind::Directory);
  EXPECT_EQ(*entry_kind(dir / "absent"), EntryKind::Missing);
#ifndef _WIN32
  // A file in place of a folder on the way is an error, not "missing" (on
  // Windows it is "path not found").
  EXPECT_FALSE(entry_kind(dir / "file" / "below").has_value());
#endif
  // A skip leaves the test at this line, so everything that needs no link has to stand above it.
  // Once the first link could be made, failing to make the second counts as a failure.
  if (!make_link(dir / "file", dir / "link")) GTEST_SKIP() << vk::testing::kNoLinks;
  ASSERT_TRUE(make_link(dir / "nowhere", dir / "dangling"));
  // The kind is that of the entry itself: a link to a file is not RegularFile, and a link to
  // nothing is not Missing.
  EXPECT_EQ(*entry_kind(dir / "link"), EntryKind::Link);
  EXPECT_EQ(*entry_kind(dir / "dangling"), EntryKind::Link);
}

// The status of an entry is read without opening it: a FIFO with no writer
// would hold an open for reading.
TEST(EntryStatus, TellsKindNamesAndSizeWithoutOpening) {
  TempDir dir;
  vk::testing::write_file(dir / "file", "12345");
  vk::testing::write_file(dir / "twice", "x");
  // Two names for one file: "second" then reports a link count of 2 and the size of the one byte
  // written under the name "twice".
  std::filesystem::create_hard_link(dir / "twice", dir / "second");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    EntryKind kind;
    std::uint64_t links;
    std::uint64_t size;
  };
  // An absent entry is a successful answer of kind Missing with zeros, not an error, so it passes
  // the same ASSERT_TRUE as the files do.
  std::vector<Case> cases = {{"file", EntryKind::RegularFile, 1, 5},
                             {"second", EntryKind::RegularFile, 2, 1},
                             {"absent", EntryKind::Missing, 0, 0}};
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  cases.push_back({"fifo", EntryKind::Other, 1, 0});
#endif
  for (const auto& c : cases) {
    auto status = entry_status(dir / c.name);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->kind, c.kind) << c.name;
    EXPECT_EQ(status->link_count, c.links) << c.name;
    EXPECT_EQ(status->size, c.size) << c.name;
  }
  // The link count and size of a folder depend on the file system, so only its kind is compared.
  auto folder = entry_status(dir / "folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, EntryKind::Directory);
}

TEST(CanonicalPath, ResolvesLinksAndFailsWhenMissing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  auto real = canonical_path(dir / "real");
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->is_absolute());
  EXPECT_EQ(real->filename(), "real");
  // A canonical path needs an existing entry: a missing last component is a failure, not a path
  // with that name left unresolved.
  EXPECT_FALSE(canonical_path(dir / "absent"));
  if (!make_link(dir / "real", dir / "alias")) GTEST_SKIP() << vk::testing::kNoLinks;
  auto resolved = canonical_path(dir / "alias");
  ASSERT_TRUE(resolved);
  // Compared with the resolved path of the folder, not with dir / "real": the temporary folder's
  // own path may run through links as well.
  EXPECT_EQ(*resolved, *real);
}

TEST(ParentComponent, FoundAnywhereInThePath) {
  EXPECT_TRUE(has_parent_component("/a/../b"));
  EXPECT_TRUE(has_parent_component("../b"));
  // "..b" is an ordinary name that starts with two dots. Only a component that is exactly ".."
  // counts, so a plain search for the two characters would be wrong here.
  EXPECT_FALSE(has_parent_component("/a/..b/c"));
  EXPECT_FALSE(has_parent_component("/a/b"));
}

TEST(FileUrl, EncodesEverythingThatCouldChangeTheUrl) {
  struct Case {
    const char* path;
    const char* url;
  };
#ifdef _WIN32
  // Backslashes become slashes and the drive colon stays as it is, while the same characters that
  // matter in a URL are escaped as elsewhere: "&" gives %26 and "=" gives %3D.
  const Case cases[] = {
      {"C:\\data\\db.sqlite", "file:///C:/data/db.sqlite"},
      {"C:\\a b\\c#e%f", "file:///C:/a%20b/c%23e%25f"},
      {"D:\\x&mode=rwc\\y", "file:///D:/x%26mode%3Drwc/y"},
      {"C:\\keep-._~", "file:///C:/keep-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url(c.path).value_or("<none>"), c.url) << c.path;
  // Built from a wide string, so the name does not depend on the code page. U+00E9 is the two
  // UTF-8 bytes C3 A9, and each is escaped by itself.
  EXPECT_EQ(file_url(std::filesystem::path(L"C:\\\u00e9t\u00e9")).value_or("<none>"),
            "file:///C:/%C3%A9t%C3%A9");
#else
  // An unescaped "?" or "#" would end the path part of the URL, and a bare "%" would start an
  // escape: "c?d#e%f" has to come out as "c%3Fd%23e%25f".
  const Case cases[] = {
      {"/data/db.sqlite", "file:///data/db.sqlite"},
      {"/a b/c?d#e%f", "file:///a%20b/c%3Fd%23e%25f"},
      {"/x&mode=rwc/y", "file:///x%26mode%3Drwc/y"},
      {"/\xc3\xa9t\xc3\xa9", "file:///%C3%A9t%C3%A9"},
      {"/keep-._~", "file:///keep-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url(c.path).value_or("<none>"), c.url) << c.path;
#endif
  // A relative path has no file URL; it is refused and not completed from the current folder.
  EXPECT_FALSE(file_url("relative/path"));
}

// The encoder both platforms' file URLs share: every byte value outside the
// unreserved set and "/" is escaped, whatever the platform.
TEST(UrlPathBytes, KeepOnlyUnreservedBytesAndSlashes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    std::string_view encoded;
  };
  // The encoder knows nothing of drives: "C:\x" loses its colon and backslash to %3A and %5C, so a
  // Windows file URL has to treat those before or apart from it. The sv suffix keeps the case that
  // starts with a NUL byte from being cut to an empty string. 80 and FF are not valid UTF-8 here
  // and are still escaped byte by byte.
  const Case cases[] = {
      {"", ""},
      {"/AZaz09-._~/", "/AZaz09-._~/"},
      {"C:\\x", "C%3A%5Cx"},
      {" ?#%&=+;@!$'()*,[]", "%20%3F%23%25%26%3D%2B%3B%40%21%24%27%28%29%2A%2C%5B%5D"},
      {"\0\x01\x1f\x7f"sv, "%00%01%1F%7F"},
      {"\xc3\xa9\x80\xff", "%C3%A9%80%FF"},
  };
  for (const auto& c : cases) {
    // Starts with text already in place, to show that the encoder appends and leaves what is there
    // alone.
    std::string out = "file://";
    append_url_path_bytes(out, c.bytes);
    EXPECT_EQ(out, "file://" + std::string(c.encoded)) << c.encoded;
  }
}

TEST(PathIsWithin, ComparesWholeComponents) {
  struct Case {
    const char* base;
    const char* candidate;
    bool within;
  };
  // A path is within itself, and "/" holds every absolute path in the table. "/a/bc" begins with
  // the characters of "/a/b" but differs in its second component. Case counts on both systems, and
  // a relative candidate is never within an absolute base.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b", "/a/b/c/d", true}, {"/", "/x", true},
      {"/a/b", "/a/bc", false}, {"/a/b", "/a", false},      {"/a/b", "/a/B", false},
      {"/a/b", "a/b", false},   {"/a/b", "/x/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.base, c.candidate), c.within) << c.base << " " << c.candidate;
  }
}

TEST(DirectoryIdentity, OpensOnlyARealDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  vk::testing::write_file(dir / "file", "x");
  // The answer is kept instead of skipping, because most of the cases below need no link.
  const bool links = make_link(dir / "folder", dir / "link");
  if (links) {
    ASSERT_TRUE(make_link(dir / "nowhere", dir / "dangling"));
  }

  auto folder = open_directory_identity(dir / "folder", IfMissing::Fail);
  ASSERT_TRUE(folder.has_value());
  // Two layers: the outer one holds an error, the inner one is empty when the directory is absent
  // and the caller allowed that.
  ASSERT_TRUE(folder->has_value());
  EXPECT_TRUE((*folder)->fd.valid());

  struct Case {
    const char* name;
    IfMissing if_missing;
    std::optional<std::errc> error;  // none: absent
  };
  // IfMissing::Absent forgives only absence, which includes a path that runs through a file. A
  // file or a link in the directory's own place stays an error, even a link whose target is
  // missing.
  const Case cases[] = {
      {"absent", IfMissing::Absent, std::nullopt},
      {"file/below", IfMissing::Absent, std::nullopt},
      {"absent", IfMissing::Fail, std::errc::no_such_file_or_directory},
      {"file", IfMissing::Absent, std::errc::not_a_directory},
      {"link", IfMissing::Absent, std::errc::too_many_symbolic_link_levels},
      {"dangling", IfMissing::Absent, std::errc::too_many_symbolic_link_levels},
  };
  for (const auto& c : cases) {
    // The link cases are recognised by the error they expect, so a new case with this error is
    // left out too where links cannot be made.
    if (!links && c.error == std::errc::too_many_symbolic_link_levels) continue;
    const auto identity = open_directory_identity(dir / c.name, c.if_missing);
    if (c.error) {
      ASSERT_FALSE(identity.has_value()) << c.name;
      EXPECT_EQ(identity.error(), std::make_error_code(*c.error)) << c.name;
    } else {
      ASSERT_TRUE(identity.has_value()) << c.name;
      EXPECT_FALSE(identity->has_value()) << c.name;
    }
  }
}

TEST(DirectoryIdentity, TellsAReplacedDirectoryApart) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  auto first = open_directory_identity(dir / "data", IfMissing::Fail);
  ASSERT_TRUE(first && *first);
  auto again = open_directory_identity(dir / "data", IfMissing::Fail);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(same_directory(**first, **again));

  // Moved away: the identity follows the directory, not the path.
  std::filesystem::rename(dir / "data", dir / "moved");
  // The old directory was moved, not deleted, so both exist at once and the system cannot give the
  // new one the old one's identity.
  std::filesystem::create_directory(dir / "data");
  auto replaced = open_directory_identity(dir / "data", IfMissing::Fail);
  auto moved = open_directory_identity(dir / "moved", IfMissing::Fail);
  ASSERT_TRUE(replaced && *replaced && moved && *moved);
  EXPECT_FALSE(same_directory(**first, **replaced));
  EXPECT_TRUE(same_directory(**first, **moved));
}

}  // namespace
}  // namespace vk::platform
