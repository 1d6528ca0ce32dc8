#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/opener.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vk::platform {
namespace {

using testing::TempDir;

#ifndef _WIN32
// The arguments the recorder wrote, once it has written them (bounded only
// against a hang).
std::optional<std::vector<std::string>> recorded(const std::filesystem::path& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(out)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string bytes = testing::read_file(out);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(bytes.substr(start, end - start));
  }
  return args;
}

// Lets a handler blocked reading the FIFO `release` end, once its reader is
// there (bounded against a hang).
void release_reader(const std::filesystem::path& release) {
  int writer = -1;
  ASSERT_TRUE(testing::wait_until([&] {
    writer = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  EXPECT_EQ(::write(writer, "go\n", 3), 3);
  ::close(writer);
}
#endif

#ifdef _WIN32
// Only refusals: a real open would start a browser or a file manager.
TEST(DesktopOpener, RefusesWhatTheShellWouldRunOrMisreadBeforeStartingAnything) {
  TempDir dir;
  testing::write_file(dir / "program.exe", "not really");
  DesktopOpener opener;
  const std::string exe = (dir / "program.exe").string();
  for (const std::string& url :
       {std::string(), std::string("--help"), std::string("https://a.test/\0x", 17), exe,
        std::string("C:\\Windows\\System32\\calc.exe"), std::string("c:calc.exe"),
        std::string("file:///C:/Windows/System32/calc.exe"), std::string("FILE:calc.exe"),
        std::string("calc.exe"), std::string("1http://a.test/"), std::string("ht tp://a.test/")}) {
    auto refused = opener.open_url(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().error, EINVAL) << url;
  }
  auto file = opener.open_folder(dir / "program.exe");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().error, ENOTDIR);
  auto missing = opener.open_folder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, ENOENT);
  auto nul = opener.open_folder(std::wstring(L"a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().error, EINVAL);
}

// A file is opened only when it is one: the checks come before the shell.
TEST(DesktopOpener, OpensOnlyExistingRegularFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  DesktopOpener opener;
  for (const auto& [file, error] : std::vector<std::pair<std::filesystem::path, int>>{
           {std::filesystem::path(), EINVAL},
           {std::filesystem::path(std::wstring(L"setup\0.exe", 10)), EINVAL},
           {dir / "missing.exe", ENOENT},
           {dir / "folder", EISDIR}}) {
    auto refused = opener.open_file(file);
    ASSERT_FALSE(refused) << file;
    EXPECT_EQ(refused.error().error, error) << file;
  }
}
#else
TEST(DesktopOpener, HandsAHostileUrlOverAsOneUnchangedArgumentAndRunsNothingElse) {
  TempDir dir;
  const std::string marker = (dir / "ran").string();
  const std::string url = "https://example.test/a b?q='x' \"y\"&z=$(touch " + marker + ")`touch " +
                          marker + "2`;touch " + marker + "3 | touch " + marker + "4 # $HOME\\n\n";
  DesktopOpener opener({VK_ARGV_RECORDER, (dir / "args").string()});
  ASSERT_TRUE(opener.open_url(url));
  auto args = recorded(dir / "args");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, std::vector<std::string>{url});
  for (const char* suffix : {"", "2", "3", "4"}) {
    EXPECT_FALSE(std::filesystem::exists(marker + suffix)) << suffix;
  }
}

TEST(DesktopOpener, OpensFoldersByTheirAbsolutePath) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a folder; with $(spaces)");
  DesktopOpener opener({VK_ARGV_RECORDER, (dir / "args").string()});
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto opened = opener.open_folder("a folder; with $(spaces)");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(opened);
  auto args = recorded(dir / "args");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, std::vector<std::string>{(dir / "a folder; with $(spaces)").string()});
}

TEST(DesktopOpener, OpensFilesByTheirAbsolutePathNeverAsAUrlOrAnOption) {
  TempDir dir;
  DesktopOpener opener({VK_ARGV_RECORDER, (dir / "args").string()});
  // Names that a shell would split or run, that read as an option, or as a
  // URL when relative.
  for (const std::string& name :
       {std::string("setup 1.0; $(touch ran) `touch ran`.deb"), std::string("--help"),
        std::string("https:example.test"), std::string("file:setup.deb")}) {
    SCOPED_TRACE(name);
    testing::write_file(dir / name, "package");
    std::filesystem::remove(dir / "args");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto opened = opener.open_file(name);
    std::filesystem::current_path(previous);
    ASSERT_TRUE(opened);
    auto args = recorded(dir / "args");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, std::vector<std::string>{(dir / name).string()});
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// Only an existing regular file is handed over; everything else is refused,
// with a reason in words, before anything starts.
TEST(DesktopOpener, OpensOnlyExistingRegularFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  testing::write_file(dir / "package.deb", "package");
  std::filesystem::create_symlink(dir / "package.deb", dir / "link.deb");
  struct Case {
    std::filesystem::path file;
    int error;
    std::string described;
  };
  const std::vector<Case> cases{
      {std::filesystem::path(), EINVAL, "the path is empty or holds a NUL"},
      {std::filesystem::path(std::string("package\0.deb", 12)), EINVAL,
       "the path is empty or holds a NUL"},
      {dir / "missing", ENOENT, std::strerror(ENOENT)},
      {dir / "dangling", ENOENT, std::strerror(ENOENT)},
      {dir / "folder", EISDIR, std::strerror(EISDIR)},
      {dir / "fifo", EINVAL, "not a regular file"},
      {dir / "package.deb" / "inside", ENOTDIR, std::strerror(ENOTDIR)},
  };
  DesktopOpener opener({VK_ARGV_RECORDER, (dir / "args").string()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto refused = opener.open_file(c.file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, c.error);
    EXPECT_EQ(describe(refused.error()), c.described);
  }
  // The recorder never ran; a link to a file is followed to it.
  ASSERT_TRUE(opener.open_file(dir / "link.deb"));
  EXPECT_EQ(*recorded(dir / "args"), std::vector<std::string>{(dir / "link.deb").string()});
}

// A file's handler is waited for: a command that fails (xdg-open finding no
// handler ends with status 3) is a failure in words; one that keeps running
// has started, and is taken as started at the bound.
TEST(DesktopOpener, OpeningAFileAnswersTheHandlersExitStatus) {
  TempDir dir;
  testing::write_file(dir / "package.deb", "package");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit 0", ""},
      {"exit 3", "sh ended with status 3"},
      {"kill -9 $$", "sh was ended by signal 9"},
  };
  for (const auto& [script, reason] : cases) {
    SCOPED_TRACE(script);
    DesktopOpener opener({"/bin/sh", "-c", script, "sh"}, std::chrono::seconds(120));
    auto opened = opener.open_file(dir / "package.deb");
    if (reason.empty()) {
      EXPECT_TRUE(opened);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(describe(opened.error()), reason);
  }
  // Still running at the bound: it ends only once the test lets it.
  ASSERT_EQ(::mkfifo((dir / "release").c_str(), 0600), 0);
  DesktopOpener waiting({"/bin/sh", "-c", "read line < \"$0\"", (dir / "release").string()},
                        std::chrono::milliseconds(50));
  EXPECT_TRUE(waiting.open_file(dir / "package.deb"));
  release_reader(dir / "release");
}

// A stop (the program's exit) ends the wait for a handler that still runs
// long before its bound: the handler is taken as started, and runs on.
TEST(DesktopOpener, AStopEndsTheWaitForAFilesHandler) {
  TempDir dir;
  testing::write_file(dir / "package.deb", "package");
  ASSERT_EQ(::mkfifo((dir / "release").c_str(), 0600), 0);
  DesktopOpener waiting({"/bin/sh", "-c", "read line < \"$0\"", (dir / "release").string()},
                        std::chrono::minutes(10));
  std::stop_source stop;
  std::optional<Expected<void, OpenFailure>> opened;
  std::thread opening([&] { opened = waiting.open_file(dir / "package.deb", stop.get_token()); });
  // The handler waits on the FIFO: a writer can open it only once it reads
  // (and is kept open, so the handler reads no end meanwhile).
  int writer = -1;
  ASSERT_TRUE(testing::wait_until([&] {
    writer = ::open((dir / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  stop.request_stop();
  testing::join_within(opening, "the opener's wait after a stop");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
  EXPECT_EQ(::write(writer, "go\n", 3), 3);
  ::close(writer);
}

TEST(DesktopOpener, FailuresAreValues) {
  TempDir dir;
  DesktopOpener missing({(dir / "no-such-program").string()});
  auto not_started = missing.open_url("https://example.test/");
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().error, ENOENT);

  // Targets that cannot be passed as they are start nothing.
  DesktopOpener opener({VK_ARGV_RECORDER, (dir / "args").string()});
  for (const std::string& target :
       {std::string(), std::string("--help"), std::string("https://a.test/\0x", 17)}) {
    auto refused = opener.open_url(target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, EINVAL);
  }
  EXPECT_FALSE(opener.open_folder(std::string("a\0b", 3)));
  // The recorder never ran: a later, valid open is the first thing it sees.
  ASSERT_TRUE(opener.open_url("mailto:someone@example.test"));
  EXPECT_EQ(*recorded(dir / "args"), std::vector<std::string>{"mailto:someone@example.test"});
}
#endif

TEST(RecordingOpener, RecordsWhatWouldBeOpenedAndFailsOnRequest) {
  TempDir dir;
  testing::write_file(dir / "setup.exe", "package");
  RecordingOpener opener;
  EXPECT_TRUE(opener.open_url("https://example.test/"));
  EXPECT_TRUE(opener.open_file(dir / "setup.exe"));
  // A file refused by the check is not recorded.
  auto missing = opener.open_file(dir / "missing.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, ENOENT);
  opener.fail_with(OpenFailure{ENOENT});
  EXPECT_FALSE(opener.open_folder("/srv/Charts"));
  const std::string charts = std::filesystem::absolute("/srv/Charts").string();
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"https://example.test/",
                                                       (dir / "setup.exe").string(), charts}));
  EXPECT_EQ(opener.records(),
            (std::vector<OpenRecord>{{OpenKind::url, "https://example.test/"},
                                     {OpenKind::file, (dir / "setup.exe").string()},
                                     {OpenKind::folder, charts}}));
}

}  // namespace
}  // namespace vk::platform
