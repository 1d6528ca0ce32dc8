/*
 * Runs the file operations on real entries and checks both what they leave on disk and which error
 * they report. Content written by a test comes back through read_all, which drains a ReadOnlyFile,
 * or through read_regular_file, which adds a size limit and a choice about links. Expected errors
 * are mostly given as std::errc values, so one check serves both systems in spite of their
 * different native codes. Tests that touch files work in a TempDir of their own and share no
 * state. A skip for lack of links ends a test at that point, so checks placed after it do not run
 * there.
 */
#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/links.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vk::platform {
namespace {

using vk::testing::make_link;
using vk::testing::TempDir;

// A name outside ASCII, built from UTF-8 the same way on both systems.
const std::filesystem::path kWideName(u8"d\u00e9j\u00e0-\u6587\u4ef6");

// Calls read_some until it reports 0 bytes, which means the end, so pieces of any length add up to
// the same text. On a failure the bytes read so far are dropped and "<error>" is returned, which
// matches none of the contents expected here.
std::string read_all(ReadOnlyFile& file) {
  std::array<std::uint8_t, 4096> buffer{};
  std::string read;
  for (;;) {
    auto n = file.read_some(buffer);
    if (!n.has_value()) return "<error>";
    if (*n == 0) return read;
    read.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

TEST(ReadOnlyFile, ReadsInPiecesToTheEnd) {
  TempDir dir;
  // Larger than two buffers of read_all, so at least three reads with data are needed: 4096 + 4096
  // + 1808 bytes.
  std::string bytes(10'000, '\0');
  // The cast keeps the low eight bits: i = 9 gives 279, stored as 23. As 31 is odd, each run of
  // 256 bytes holds every byte value once, among them NUL and the line ends that a text-mode read
  // could change.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  vk::testing::write_file(dir / "file", bytes);
  vk::testing::write_file(dir.path() / kWideName, "wide");

  auto file = open_file_for_reading(dir / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(read_all(*file), bytes);
  auto wide = open_file_for_reading(dir.path() / kWideName);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(read_all(*wide), "wide");
}

TEST(ReadOnlyFile, FollowsALink) {
  TempDir dir;
#ifdef _WIN32
  // A junction names a folder, which cannot be read; the open follows it.
  std::filesystem::create_directory(dir / "real");
  if (!make_link(dir / "real", dir / "link")) GTEST_SKIP() << vk::testing::kNoLinks;
  // Only the open is checked, since reading from a folder fails.
  EXPECT_TRUE(open_file_for_reading(dir / "link").has_value());
#else
  vk::testing::write_file(dir / "file", "through the link");
  ASSERT_TRUE(make_link(dir / "file", dir / "link"));
  auto file = open_file_for_reading(dir / "link");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(read_all(*file), "through the link");
#endif
}

TEST(ReadOnlyFile, FailsForAMissingFileAndAFolder) {
  TempDir dir;
  EXPECT_FALSE(open_file_for_reading(dir / "absent").has_value());
  // Opening a folder succeeds on both systems and the first read reports is_a_directory. A caller
  // must not take a successful open as proof that there is a file; read_regular_file is the one
  // that refuses by kind.
  auto folder = open_file_for_reading(dir.path());
  ASSERT_TRUE(folder.has_value());
  std::array<std::uint8_t, 16> buffer{};
  const auto n = folder->read_some(buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), std::errc::is_a_directory);
}

TEST(FileSystem, MakesFoldersAndListsWhatIsInThem) {
  TempDir dir;
  const auto deep = dir.path() / kWideName / "a" / "b";
  ASSERT_TRUE(make_directories(deep).has_value());
  EXPECT_TRUE(make_directories(deep).has_value()) << "an existing folder is fine";
  vk::testing::write_file(deep / "one", "1");
  vk::testing::write_file(deep / "two", "2");
  std::filesystem::create_directory(deep / "three");

  auto listed = list_directory(deep);
  ASSERT_TRUE(listed.has_value());
  // The system lists entries in no fixed order. Sorted by name they are "one", "three", "two", the
  // order of the expected list.
  std::sort(listed->begin(), listed->end());
  // The listing gives full paths below the folder that was asked for, and has no entries for "."
  // and "..".
  const std::vector<std::filesystem::path> expected{deep / "one", deep / "three", deep / "two"};
  EXPECT_EQ(*listed, expected);
  auto top = list_directory(dir.path());
  ASSERT_TRUE(top.has_value());
  // Only direct children are listed: the folders and files further down do not appear.
  ASSERT_EQ(top->size(), 1U);
  EXPECT_EQ(top->front().filename(), kWideName);

  EXPECT_FALSE(list_directory(dir / "absent").has_value());
  vk::testing::write_file(dir / "file", "x");
  // A file in the way of a new folder is an error and is not replaced.
  EXPECT_FALSE(make_directories(dir / "file" / "below").has_value());
  EXPECT_FALSE(list_directory(dir / "file").has_value());
}

TEST(FileSystem, RemovesFilesButNeverAFolder) {
  TempDir dir;
  vk::testing::write_file(dir.path() / kWideName, "x");
  ASSERT_TRUE(remove_entry(dir.path() / kWideName).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kWideName));

  // Removing what is already gone is reported, not treated as success; a caller that does not mind
  // has to accept this error itself.
  const auto again = remove_entry(dir.path() / kWideName);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::no_such_file_or_directory);

  // The folder is empty, so the refusal comes from its being a folder and not from anything inside
  // it.
  std::filesystem::create_directory(dir / "folder");
  const auto folder = remove_entry(dir / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

TEST(FileSystem, RemovesALinkAndLeavesItsTarget) {
  TempDir dir;
  std::filesystem::create_directory(dir / "target");
  vk::testing::write_file(dir / "target" / "kept", "x");
  // The link points to a folder, which remove_entry would refuse by itself. It has to look at the
  // entry without following it to tell the two apart.
  if (!make_link(dir / "target", dir / "link")) GTEST_SKIP() << vk::testing::kNoLinks;
  ASSERT_TRUE(remove_entry(dir / "link").has_value());
  // symlink_status looks at the link itself. A plain exists() follows it, and so would also say
  // false for a link that is still there but has lost its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "link")));
  EXPECT_EQ(vk::testing::read_file(dir / "target" / "kept"), "x");
}

TEST(FileSystem, ExistsForFilesAndFoldersOnly) {
  TempDir dir;
  vk::testing::write_file(dir.path() / kWideName, "x");
  EXPECT_TRUE(exists_following_links(dir.path() / kWideName));
  EXPECT_TRUE(exists_following_links(dir.path()));
  EXPECT_FALSE(exists_following_links(dir / "absent"));
}

TEST(FileSystem, ExistsFollowingLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  if (!make_link(dir / "real", dir / "link")) GTEST_SKIP() << vk::testing::kNoLinks;
  ASSERT_TRUE(make_link(dir / "gone", dir / "dangling"));
  EXPECT_TRUE(exists_following_links(dir / "link"));
  // The dangling link is an entry in the folder, yet it does not count as existing because the
  // question is about its target.
  EXPECT_FALSE(exists_following_links(dir / "dangling"));
}

TEST(FileSystem, ExecutablePathIsThisTestProgram) {
  const auto path = executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  // stem() drops an ".exe" ending, so one name fits both systems. The check is tied to the name of
  // the test program: renaming the build target means changing it here.
  EXPECT_EQ(path->stem(), "platform_file_system_test");
  EXPECT_TRUE(exists_following_links(*path));
}

TEST(FileSystem, WritesSyncedFilesReplacingOrOnlyNew) {
  const TempDir dir;
  const auto file = dir.path() / kWideName;
  ASSERT_TRUE(write_file_synced(file, "first, longer", FileCreation::Replace));
  // Shorter than the first text on purpose. If the old content were overwritten without being cut
  // off, the file would read "second longer".
  ASSERT_TRUE(write_file_synced(file, "second", FileCreation::Replace));
  auto opened = open_file_for_reading(file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(read_all(*opened), "second");

  const auto refused = write_file_synced(file, "third", FileCreation::Exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  // An exclusive write with no content still creates the file, which the entry_missing check below
  // relies on.
  ASSERT_TRUE(write_file_synced(dir / "new", "", FileCreation::Exclusive));
  EXPECT_TRUE(entry_missing(dir / "missing"));
  // A path below a missing folder counts as missing too, not as an error.
  EXPECT_TRUE(entry_missing(dir / "missing/below"));
  EXPECT_FALSE(entry_missing(dir / "new"));
  EXPECT_FALSE(entry_missing(dir.path()));
}

TEST(FileSystem, RenamesOverAnExistingFileAndSyncsTheFolder) {
  const TempDir dir;
  ASSERT_TRUE(write_file_synced(dir / "from", "new", FileCreation::Replace));
  ASSERT_TRUE(write_file_synced(dir / "to", "old", FileCreation::Replace));
  ASSERT_TRUE(rename_entry(dir / "from", dir / "to"));
  EXPECT_TRUE(entry_missing(dir / "from"));
  auto opened = open_file_for_reading(dir / "to");
  ASSERT_TRUE(opened);
  EXPECT_EQ(read_all(*opened), "new");
  // A rename changes the folder and not the file's content, so on POSIX systems syncing the file
  // alone does not make the new name last through a crash.
  EXPECT_TRUE(sync_folder(dir.path()));
  // The first rename used up the source, so the same call now fails.
  EXPECT_FALSE(rename_entry(dir / "from", dir / "to"));
}

TEST(FileSystem, OpensWithoutFollowingALink) {
  const TempDir dir;
  ASSERT_TRUE(write_file_synced(dir / "real", "text", FileCreation::Replace));
  auto opened = open_file_for_reading_no_follow(dir / "real");
  ASSERT_TRUE(opened);
  EXPECT_EQ(read_all(*opened), "text");
  EXPECT_FALSE(open_file_for_reading_no_follow(dir / "missing"));
  if (!make_link(dir / "real", dir / "link")) GTEST_SKIP() << vk::testing::kNoLinks;
  const auto refused = open_file_for_reading_no_follow(dir / "link");
  ASSERT_FALSE(refused);
  // This is the error Linux gives for an open that must not follow a link; Windows has to report
  // the same one.
  EXPECT_EQ(refused.error(), std::errc::too_many_symbolic_link_levels);
  // A link takes up the name even for an exclusive write, so the write is refused and does not
  // reach the file behind it.
  EXPECT_FALSE(write_file_synced(dir / "link", "x", FileCreation::Exclusive));
}

// Whole-file reads: only a regular file, within the limit, never waited on.
TEST(FileSystem, MakesPrivateFoldersOnlyThisUserCanUse) {
  TempDir dir;
  auto first = make_private_folder(dir.path(), "vk-update-");
  // The same parent and prefix again: the part after the prefix has to differ, so a second caller
  // never gets the first one's folder.
  auto second = make_private_folder(dir.path(), "vk-update-");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);
  for (const auto& folder : {*first, *second}) {
    EXPECT_EQ(folder.parent_path(), dir.path());
    // rfind with position 0 can match only at the start, so 0 means the name begins with the
    // prefix.
    EXPECT_EQ(folder.filename().string().rfind("vk-update-", 0), 0U) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
#ifdef _WIN32
  // Where the file system keeps no access lists (Wine on a file system
  // without extended attributes makes one up from the Unix mode), a folder
  // made with a protected list of its own reads back unprotected too.
  {
    // The string describes a protected list that gives everyone full access. The control folder is
    // made with the system call itself, so a fault in make_private_folder cannot lead to the skip
    // below; only a file system that loses the protected flag can.
    PSECURITY_DESCRIPTOR control_descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &control_descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), control_descriptor, FALSE};
    const auto control_folder = dir.path() / "control";
    ASSERT_TRUE(CreateDirectoryW(control_folder.c_str(), &attributes));
    LocalFree(control_descriptor);
    PSECURITY_DESCRIPTOR read_back = nullptr;
    ASSERT_EQ(
        GetNamedSecurityInfoW(control_folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &read_back),
        static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool kept = GetSecurityDescriptorControl(read_back, &control, &revision) &&
                      (control & SE_DACL_PROTECTED) != 0;
    LocalFree(read_back);
    if (!kept) GTEST_SKIP() << "this file system keeps no access lists";
  }
  // A protected access list with one entry: this user's.
  PACL dacl = nullptr;
  // The list and the entry read from it point into this descriptor, so it is freed only after the
  // last comparison.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(first->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // Protected means that entries of the parent folder are not inherited, which could otherwise let
  // in other users.
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  // The cast to ACCESS_ALLOWED_ACE further down is valid only for this type, so it is checked
  // first.
  ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Holds the TOKEN_USER and, behind it, the user's SID that its pointer refers to, so the buffer
  // has to live until the comparison.
  std::array<std::uint8_t, 256> user{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), user.size(), &size));
  CloseHandle(token);
  // The SID is stored inside the entry itself, beginning at SidStart, hence the address of that
  // field and not its value.
  EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                       reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  LocalFree(descriptor);
#else
  struct stat status {};
  ASSERT_EQ(::stat(first->c_str(), &status), 0);
  // The mask takes in the set-id and sticky bits as well as the permissions: a set-group-id bit
  // inherited from the parent would give 02700 and fail.
  EXPECT_EQ(status.st_mode & 07777, 0700U);
#endif
  // The parent has to exist; it is not created along the way.
  EXPECT_FALSE(make_private_folder(dir.path() / "missing", "vk-update-"));
}

// The installer gets what was verified: while held, the file can be read but
// not written, renamed or deleted (Windows; Linux has no such guard).
TEST(FileSystem, AFileHeldAgainstWritesStaysAsItIs) {
  TempDir dir;
  const auto file = dir.path() / "setup.exe";
  testing::write_file(file, "verified");
  {
    // Lives only to the end of this block. The write after the block depends on its being closed
    // by then.
    auto held = open_file_denying_writes(file);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(read_all(*held), "verified");
#ifdef _WIN32
    // Shares everything from its own side, so the refusal can come only from what the held file
    // does not share.
    const HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileExW(file.c_str(), (dir.path() / "other.exe").c_str(), 0));
    EXPECT_FALSE(DeleteFileW(file.c_str()));
#endif
    // Holding the file shuts out writers only: a second open for reading works while the first is
    // still there.
    auto reader = open_file_for_reading(file);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_all(*reader), "verified");
  }
  // Released: it can change again.
  EXPECT_TRUE(write_file_synced(file, "changed", FileCreation::Replace));
  EXPECT_FALSE(open_file_denying_writes(dir.path() / "missing.exe"));
}

TEST(FileSystem, ReadsOnlyARegularFileWithinTheLimit) {
  const TempDir dir;
  ASSERT_TRUE(write_file_synced(dir / "file", "12345", FileCreation::Replace));
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::size_t limit;
    FinalLink links;
    Expected<std::string, std::error_code> read;
  };
  // The limit is inclusive: 5 bytes pass a limit of 5, and a limit of 4 gives file_too_large, not
  // the first 4 bytes.
  std::vector<Case> cases = {
      {"within", dir / "file", 5, FinalLink::Refuse, std::string("12345")},
      {"over", dir / "file", 4, FinalLink::Refuse,
       unexpected(std::make_error_code(std::errc::file_too_large))},
      {"folder", dir.path(), 5, FinalLink::Follow,
       unexpected(std::make_error_code(std::errc::is_a_directory))},
      {"missing", dir / "missing", 5, FinalLink::Follow,
       unexpected(std::make_error_code(std::errc::no_such_file_or_directory))},
  };
  // A 4 GiB file of nothing: sparse on Linux, but Windows (and Wine) set
  // its size aside on the disk, which a nearly full disk cannot give.
  ASSERT_TRUE(write_file_synced(dir / "sparse", "", FileCreation::Replace));
  std::error_code resized;
  // The size is 2 to the power of 32, whose lower 32 bits are all zero. A size cut to 32 bits
  // would look like an empty file and slip under the limit of 1 << 20.
  std::filesystem::resize_file(dir / "sparse", std::uintmax_t{1} << 32, resized);
#ifndef _WIN32
  // Here the file takes up almost no room, so failing to make it is an error and not a reason to
  // leave the case out.
  ASSERT_FALSE(resized) << resized.message();
#endif
  if (resized) {
    std::cout << "the 4 GiB case is left out: " << resized.message() << "\n";
  } else {
    cases.push_back({"sparse 4 GiB", dir / "sparse", 1 << 20, FinalLink::Follow,
                     unexpected(std::make_error_code(std::errc::file_too_large))});
  }
  for (const Case& c : cases)
    EXPECT_EQ(read_regular_file(c.path, c.limit, c.links), c.read) << c.name;

  if (!make_link(dir / "file", dir / "link")) GTEST_SKIP() << vk::testing::kNoLinks;
  EXPECT_EQ(read_regular_file(dir / "link", 5, FinalLink::Follow), std::string("12345"));
  // The same link and limit as above: FinalLink alone decides between the content and the error.
  EXPECT_EQ(read_regular_file(dir / "link", 5, FinalLink::Refuse).error(),
            std::errc::too_many_symbolic_link_levels);
#ifndef _WIN32
  // A FIFO with no writer and a device that never ends are refused at once.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // Opening a FIFO for reading normally waits for a writer, so a mistake here would show as a test
  // that hangs and not as a failed check.
  for (const FinalLink links : {FinalLink::Follow, FinalLink::Refuse}) {
    EXPECT_EQ(read_regular_file(dir / "fifo", 5, links).error(), std::errc::invalid_argument);
  }
  // A device like this reports no useful size, so the limit cannot be checked in advance; it has
  // to be refused by its kind.
  EXPECT_EQ(read_regular_file(dir / "zero", 5, FinalLink::Follow).error(),
            std::errc::invalid_argument);
  // With Refuse the link is what counts, so this error comes up before the kind of the target
  // matters.
  EXPECT_EQ(read_regular_file(dir / "zero", 5, FinalLink::Refuse).error(),
            std::errc::too_many_symbolic_link_levels);
#endif
}

// A file with a second name gets one of its own: what is written to it
// afterwards never reaches the other name, which keeps the old content.
TEST(FileSystem, CopiesAFileWithASecondNameToOneOfItsOwn) {
  const TempDir dir;
  // 100003 bytes: a copy with a buffer of 64 KiB or less needs more than one round, and the
  // different ending shows whether the last piece arrived.
  const auto content = std::string(100000, 'w') + "end";
  // Mode 0640 differs from the usual 0644 and 0600, so finding it on the copy later shows that it
  // was carried over and not just a default.
  ASSERT_TRUE(write_file_synced(dir / "journal", content, FileCreation::Replace, 0640));
  std::filesystem::create_hard_link(dir / "journal", dir / "backup");

  ASSERT_TRUE(copy_to_own_file(dir / "journal", dir / "staged"));
  // Each name now has a file of its own, where both counts were 2 before the copy. The staging
  // name has gone, and the content is found under the original name.
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "journal"), 1U);
  EXPECT_EQ(std::filesystem::hard_link_count(dir / "backup"), 1U);
  EXPECT_FALSE(std::filesystem::exists(dir / "staged"));
  auto copied = read_regular_file(dir / "journal", content.size(), FinalLink::Refuse);
  EXPECT_EQ(copied, content);
#ifndef _WIN32
  EXPECT_EQ(entry_permissions(dir / "journal"), FilePermissions{0640});
#endif
  ASSERT_TRUE(write_file_synced(dir / "journal", "new", FileCreation::Replace));
  EXPECT_EQ(read_regular_file(dir / "backup", content.size(), FinalLink::Refuse), content);
}

// What is not a regular file is left as it is, and nothing stays behind.
TEST(FileSystem, CopiesOnlyARegularFileToOneOfItsOwn) {
  const TempDir dir;
  ASSERT_TRUE(write_file_synced(dir / "target", "keep", FileCreation::Replace));
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::errc error;
  };
  std::vector<Case> cases = {
      {"folder", dir / "folder", std::errc::is_a_directory},
      {"missing", dir / "missing", std::errc::no_such_file_or_directory},
  };
  // Adds the case only if the link could be made, instead of skipping, so the others run
  // everywhere.
  if (make_link(dir / "target", dir / "link"))
    cases.push_back({"link", dir / "link", std::errc::too_many_symbolic_link_levels});
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  cases.push_back({"fifo", dir / "fifo", std::errc::invalid_argument});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = copy_to_own_file(c.path, dir / "staged");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), c.error);
    // Each case uses the same staging name, so a file left behind by one would also disturb the
    // next.
    EXPECT_FALSE(std::filesystem::exists(dir / "staged"));
  }
  // Refusing the link must leave its target untouched as well.
  EXPECT_EQ(read_regular_file(dir / "target", 4, FinalLink::Refuse), std::string("keep"));
}

#ifndef _WIN32
// An empty handler is needed: the default action of SIGUSR1 ends the process, and with SIG_IGN the
// signal would not interrupt the read at all.
void ignore_signal(int) {}

// A read that a signal interrupts goes on: the caller sees the bytes, never
// EINTR.
TEST(ReadOnlyFile, AReadInterruptedByASignalGoesOn) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: read() fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ReadOnlyFile reader{UniqueFd(fds[0])};
  UniqueFd writer(fds[1]);
  // Taken here because inside the lambda it would name the interrupting thread. The signals have
  // to reach the thread that reads, not just any thread of the process.
  const pthread_t reading = ::pthread_self();
  // The pipe stays empty while 20 signals go out 5 ms apart, about 100 ms in all, so the read is
  // waiting for most of them even if it starts late. The single byte written afterwards lets it
  // finish.
  std::thread interrupter([&] {
    for (int i = 0; i < 20; ++i) {
      ::pthread_kill(reading, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::write(writer.get(), "x", 1), 1);
  });
  // Room for four bytes while one is sent: the read returns with what is there and does not wait
  // to fill the buffer.
  std::array<std::uint8_t, 4> buffer{};
  const auto n = reader.read_some(buffer);
  // The thread has to end before the old action is put back, or a late SIGUSR1 could end the test
  // program.
  vk::testing::join_within(interrupter, "the interrupter thread");
  ::sigaction(SIGUSR1, &previous, nullptr);
  // Checked only after the join: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1U);
  EXPECT_EQ(buffer[0], 'x');
}
#endif

}  // namespace
}  // namespace vk::platform
