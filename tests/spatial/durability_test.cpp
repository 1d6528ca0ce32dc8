// The database file comes into place whole or not at all, and a closed store
// is one complete file. A first unlock failed at each of its writes (a full
// disk, an I/O error), crashed at each of them in a child process, and killed
// at random moments; then the main file alone after lock and after the close
// at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/child_process.hpp"
#include "platform/path_text.hpp"
#include "spatial/command_fixture.hpp"
#include "spatial/file_checks.hpp"
#include "spatial/file_credential_store.hpp"
#include "spatial/io_fault_walk.hpp"
#include "spatial/unlock.hpp"
#include "store/connection.hpp"
#include "support/eventually.hpp"

namespace vk::spatial {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Bounds that only a hung child reaches.
constexpr auto kHang = std::chrono::seconds(120);

std::vector<std::string> staging_entries(const fs::path& temporary) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(temporary, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kStagingPrefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// ---------------------------------------------------------------------------
// In this process, through the fault-injecting VFS.

class FirstUnlockFaults : protected testing::WithFaultVfs,
                          public SpatialCommandTest,
                          public ::testing::WithParamInterface<testing::FaultMode> {
 protected:
  // Back to a fresh installation: no database, no root key.
  void fresh_installation() {
    lock();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      fs::remove(database().string() + suffix);
    ASSERT_TRUE(credentials_->remove(kRootKeyService, kRootKeyAccount));
  }
};

// Every write, sync and truncate of a first unlock fails in turn: with a disk
// that stays full from there on, or with one passing I/O error. The unlock
// answers INTEGRITY (or, when the fault did not matter, UNLOCKED), leaves no
// database file or a whole one and no staging file; once the fault is gone,
// the next unlock opens a working, empty repository with the key the failed
// one saved, and saves no other.
TEST_P(FirstUnlockFaults, EveryFailedWriteLeavesNoDatabaseOrAWholeOneAndTheSavedKeyOpensIt) {
  vfs_.count_reads(false);
  vfs_.count();
  unlock();
  const std::uint64_t calls = vfs_.calls();
  ASSERT_GT(calls, 0U);
  fresh_installation();

  const testing::FaultMode& mode = GetParam();
  for (std::uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(std::string(mode.name) + ": call " + std::to_string(n) + " of " +
                 std::to_string(calls));
    vfs_.fail_at(n, mode.fault, mode.persistent);
    const CallResult first = unlock_answer();
    vfs_.disarm();
    ASSERT_GT(vfs_.failures(), 0U) << "the fault was never reached";
    // Saved before the database is made.
    const auto key = stored_key();
    ASSERT_TRUE(key.has_value());
    if (first) {
      ASSERT_EQ(first, CallResult(std::string(kUnlockedState)));
      lock();
    } else {
      ASSERT_EQ(first.error(), kIntegrityJson);
    }
    EXPECT_EQ(staging_entries(temporary()), std::vector<std::string>{});
    if (fs::exists(database())) {
      EXPECT_GE(fs::file_size(database()), store::kPageSize);
    }

    const int writes = credentials_->writes();
    ASSERT_EQ(unlock_answer(), CallResult(std::string(kUnlockedState)));
    EXPECT_EQ(credentials_->writes(), writes) << "a second root key was saved";
    EXPECT_TRUE(constant_time_equal(stored_key()->span(), key->span()));
    EXPECT_EQ(call("spatial_project_list", {{"ownerId", "owner-1"}}), CallResult("[]"));
    ASSERT_TRUE(call("spatial_project_create", {{"input", project_input("plan-1")}}));
    fresh_installation();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FirstUnlockFaults, ::testing::ValuesIn(testing::kFaultModes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The closed store.

class ClosedStore : public SpatialCommandTest {
 protected:
  const std::vector<std::string> projects_{"plan-1", "plan-2", "plan-3"};

  void create_projects() {
    for (const auto& id : projects_)
      ASSERT_TRUE(call("spatial_project_create", {{"input", project_input(id)}})) << id;
  }

  // The journal is gone or empty, and the main file, alone in the folder,
  // opens and lists every project.
  void expect_main_file_alone_holds_every_project() {
    const fs::path wal = database().string() + "-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    const fs::path copy = dir_.path() / "copy.db";
    fs::copy_file(database(), copy);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database().string() + suffix);
    fs::copy_file(copy, database());

    unlock();
    const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& id : projects_) EXPECT_NE(listed->find(id), std::string::npos) << id;
  }
};

TEST_F(ClosedStore, AfterLockTheMainFileAloneHoldsEveryProject) {
  unlock();
  create_projects();
  ::testing::internal::CaptureStderr();
  lock();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  expect_main_file_alone_holds_every_project();
}

// Another program reading the database keeps the journal from being folded
// in. The lock answers as always, says on standard error that the file needs
// its journal, and the two together still hold every project.
TEST_F(ClosedStore, ALockThatCannotFoldTheJournalSaysSo) {
  unlock();
  create_projects();
  const fs::path wal = database().string() + "-wal";
  std::string said;
  {
    store::Connection reader = inspect();
    ASSERT_TRUE(reader.execute_batch("BEGIN; SELECT count(*) FROM sqlite_master;"));
    ::testing::internal::CaptureStderr();
    lock();
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(fs::file_size(wal), 0u);
    ASSERT_TRUE(reader.execute_batch("COMMIT"));
  }
  EXPECT_NE(said.find("could not be folded"), std::string::npos) << said;
  EXPECT_NE(said.find(platform::utf8_path(database()).value_or("?")), std::string::npos) << said;
  unlock();
  const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& id : projects_) EXPECT_NE(listed->find(id), std::string::npos) << id;
}

// A command that still holds the repository at exit does not hold the exit:
// the close waits for it at most its bound, and happens once it ends.
TEST_F(ClosedStore, TheExitDoesNotWaitForACommandHoldingTheRepository) {
  unlock();
  create_projects();
  {
    auto held = lock_spatial_state(state());
    close_spatial_repository_at_exit(app_->handle(), std::chrono::milliseconds(50),
                                     std::chrono::seconds(10));
    EXPECT_TRUE(held->has_value());
  }
  ASSERT_TRUE(vk::testing::eventually(
      [&] { return call("spatial_repository_status") == CallResult(std::string(kLockedState)); }));
  expect_main_file_alone_holds_every_project();
}

// A journal whose database file was removed (by hand, or by a tool that
// copies the main file alone) belongs to no database: it is never replayed
// onto the new one, whose projects are its own.
TEST_F(ClosedStore, AJournalLeftWithoutItsDatabaseIsNotReplayedOntoANewOne) {
  unlock();
  create_projects();
  const fs::path wal = database().string() + "-wal";
  const fs::path orphan = dir_.path() / "orphan-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  fs::copy_file(wal, orphan);
  lock();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database().string() + suffix);
  fs::copy_file(orphan, wal);

  unlock();
  EXPECT_EQ(call("spatial_project_list", {{"ownerId", "owner-1"}}), CallResult("[]"));
  const CallResult created = call("spatial_project_create", {{"input", project_input("plan-9")}});
  ASSERT_TRUE(created) << created.error();
  lock();
  unlock();
  const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find("plan-9"), std::string::npos);
  for (const auto& id : projects_) EXPECT_EQ(listed->find(id), std::string::npos) << id;
}

// ---------------------------------------------------------------------------
// In child processes (first_unlock_child.cpp), each on a fresh installation.

// One child: its whole lines and how it ended.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    platform::ChildCommand command(VK_FIRST_UNLOCK_CHILD);
    for (const auto& arg : args) command.arg(arg);
    auto started = command.start();
    if (started) child_.emplace(std::move(*started));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (child_ && !ended_) {
      (void)child_->handle.kill();
      wait_for_end(Clock::now() + kHang);
    }
  }

  [[nodiscard]] bool spawned() const { return child_.has_value(); }

  // Reads until the child wrote `line`; false when it ended or hung first.
  bool read_until_line(const std::string& line) {
    const auto deadline = Clock::now() + kHang;
    while (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) {
      if (ended_ || Clock::now() >= deadline) return false;
      take_next(deadline);
    }
    return true;
  }

  void kill() { (void)child_->handle.kill(); }

  // Reads until the child has ended: how it ended, none if it hung.
  std::optional<platform::ExitStatus> wait_for_end(Clock::time_point deadline) {
    while (!ended_ && Clock::now() < deadline) take_next(deadline);
    return status_;
  }
  std::optional<platform::ExitStatus> finish() { return wait_for_end(Clock::now() + kHang); }

  // Reads until the child has written `count` lines in all; false when it
  // ended or hung first.
  bool read_lines(std::size_t count) {
    const auto deadline = Clock::now() + kHang;
    while (lines_.size() < count) {
      if (ended_ || Clock::now() >= deadline) return false;
      take_next(deadline);
    }
    return true;
  }

  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  [[nodiscard]] const std::string& errors() const { return errors_; }

 private:
  void take_next(Clock::time_point until) {
    auto event = child_->events->next_until(until);
    if (!event) return;
    if (!*event) {
      ended_ = true;
      return;
    }
    if (const auto* line = std::get_if<platform::StdoutLine>(&**event)) {
      std::string text = line->bytes;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      lines_.push_back(std::move(text));
    } else if (const auto* error = std::get_if<platform::StderrLine>(&**event)) {
      errors_ += error->bytes + "\n";
    } else if (const auto* end = std::get_if<platform::ChildTerminated>(&**event)) {
      ended_ = true;
      status_ = end->status;
    }
  }

  std::optional<platform::StartedChild> child_;
  bool ended_ = false;
  std::optional<platform::ExitStatus> status_;
  std::vector<std::string> lines_;
  std::string errors_;
};

// A fresh installation of its own: the application-data folder and the file
// that stands for the credential store.
struct Installation {
  explicit Installation(const fs::path& folder)
      : app_data(folder / "app"), key_file(folder / "root-key") {
    fs::create_directories(folder);
  }
  [[nodiscard]] std::vector<std::string> args(const std::string& mode) const {
    return {platform::utf8_path(app_data).value_or(""), platform::utf8_path(key_file).value_or(""),
            mode};
  }
  [[nodiscard]] fs::path database() const { return app_data / kSpatialFolder / kDatabaseFile; }
  [[nodiscard]] std::optional<std::string> key() const {
    if (!fs::exists(key_file)) return std::nullopt;
    return vk::testing::read_file(key_file);
  }

  fs::path app_data;
  fs::path key_file;
};

// The application started anew on `installation`: its spatial commands set
// up with the key file as the credential store.
class StartedApp {
 public:
  explicit StartedApp(const Installation& installation)
      : credentials_(std::make_shared<testing::FileCredentialStore>(installation.key_file)),
        app_(vk::testing::make_test_app(table_, installation.app_data)),
        setup_(setup_spatial_repository(app_->handle(), credentials_)) {}

  [[nodiscard]] const Expected<void, std::string>& setup() const { return setup_; }

  CallResult call(std::string_view command, json args = json::object()) {
    return framework::invoke(*app_, command, std::move(args), "main");
  }

 private:
  const framework::CommandTable table_ = spatial_command_table();
  std::shared_ptr<testing::FileCredentialStore> credentials_;
  std::unique_ptr<framework::App> app_;
  Expected<void, std::string> setup_;
};

// The installation's program sets up, unlocks, creates the projects `ids`
// and locks the repository again, cleanly.
void lock_with_projects(const Installation& installation, std::initializer_list<const char*> ids) {
  StartedApp app(installation);
  ASSERT_TRUE(app.setup()) << app.setup().error();
  ASSERT_EQ(app.call("spatial_project_unlock"), CallResult(std::string(kUnlockedState)));
  for (const char* id : ids)
    ASSERT_TRUE(app.call("spatial_project_create", {{"input", project_input(id)}})) << id;
  ASSERT_EQ(app.call("spatial_project_lock"), CallResult(std::string(kLockedState)));
}

// What an ended first unlock left: no database file or a whole one, which
// the application, started anew, unlocks with the key already saved (saving
// none of its own) into a working, empty repository; and no staging file
// after that.
void expect_recoverable(const Installation& installation) {
  const auto key = installation.key();
  if (fs::exists(installation.database())) {
    ASSERT_TRUE(key.has_value()) << "a database without its key";
    EXPECT_GE(fs::file_size(installation.database()), store::kPageSize);
  }
  {
    StartedApp app(installation);
    ASSERT_TRUE(app.setup()) << app.setup().error();
    ASSERT_EQ(app.call("spatial_project_unlock"), CallResult(std::string(kUnlockedState)));
    const json owner = {{"ownerId", "owner-1"}};
    EXPECT_EQ(app.call("spatial_project_list", owner), CallResult("[]"));
    ASSERT_TRUE(app.call("spatial_project_create", {{"input", project_input("plan-1")}}));
    const auto listed = app.call("spatial_project_list", owner);
    ASSERT_TRUE(listed && listed->find("plan-1") != std::string::npos);
  }
  if (key) {
    EXPECT_EQ(installation.key(), key) << "a second root key was saved";
  }
  EXPECT_EQ(staging_entries(installation.app_data / kSpatialFolder / kTemporaryFolder),
            std::vector<std::string>{});
}

// The child ends in place of each write, sync and truncate of a first unlock
// in turn, as a crash there would end it. The calls are dealt out to four
// tests by their number, so that the walk runs side by side.
constexpr std::uint64_t kCrashShards = 4;

class FirstUnlockCrash : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FirstUnlockCrash, AtEveryWriteLeavesNoDatabaseOrAWholeOne) {
  vk::testing::TempDir dir;
  std::uint64_t calls = 0;
  {
    Installation counted(dir.path() / "count");
    Child child(counted.args("count"));
    ASSERT_TRUE(child.spawned());
    const auto status = child.finish();
    ASSERT_TRUE(status && status->code == 0) << child.errors();
    for (const auto& line : child.lines())
      if (line.rfind("calls ", 0) == 0) calls = std::stoull(line.substr(6));
  }
  ASSERT_GT(calls, 0U);
  for (std::uint64_t n = 1 + GetParam(); n <= calls; n += kCrashShards) {
    SCOPED_TRACE("crash at call " + std::to_string(n) + " of " + std::to_string(calls));
    const fs::path folder = dir.path() / ("crash-" + std::to_string(n));
    Installation installation(folder);
    {
      auto args = installation.args("crash");
      args.push_back(std::to_string(n));
      Child child(std::move(args));
      ASSERT_TRUE(child.spawned());
      const auto status = child.finish();
      ASSERT_TRUE(status && status->code == vk::testing::kCrashExitCode) << child.errors();
    }
    expect_recoverable(installation);
    if (HasFatalFailure()) return;
    fs::remove_all(folder);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, FirstUnlockCrash,
                         ::testing::Range<std::uint64_t>(0, kCrashShards));

// 50 children killed at random moments of a first unlock, spread over the
// time a whole first unlock takes on this machine (measured by one that is let
// finish); only what each leaves is judged.
TEST(FirstUnlockKills, FiftyKillsAtRandomMomentsEachLeaveAnUnlockableInstallation) {
  vk::testing::TempDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  Clock::duration whole{};
  {
    Installation installation(dir.path() / "measure");
    Child child(installation.args("kill"));
    ASSERT_TRUE(child.spawned());
    ASSERT_TRUE(child.read_until_line("unlocking")) << child.errors();
    const auto started = Clock::now();
    ASSERT_TRUE(child.read_until_line("unlocked")) << child.errors();
    whole = Clock::now() - started;
    child.kill();
    (void)child.finish();
    expect_recoverable(installation);
  }

  std::uniform_real_distribution<double> point(0.0, 1.2);
  constexpr int kRuns = 50;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const fs::path folder = dir.path() / ("kill-" + std::to_string(run));
    Installation installation(folder);
    {
      Child child(installation.args("kill"));
      ASSERT_TRUE(child.spawned());
      ASSERT_TRUE(child.read_until_line("unlocking")) << child.errors();
      std::this_thread::sleep_for(
          std::chrono::duration_cast<Clock::duration>(whole * point(random)));
      child.kill();
      ASSERT_TRUE(child.finish().has_value());
    }
    expect_recoverable(installation);
    if (HasFatalFailure()) return;
    fs::remove_all(folder);
  }
}

// A repository locked cleanly leaves no journal beside its file, and on a
// read-only file system nothing can make the "-shm" a WAL database is read
// through; it opens there for reading all the same, and a write fails with
// the store's error. The child sees the folder as a read-only mount of its
// own; where none can be made the test is skipped.
TEST(ReadOnlyFileSystem, ACleanlyLockedRepositoryListsItsProjects) {
  vk::testing::TempDir dir;
  Installation installation(dir.path() / "installation");
  ASSERT_NO_FATAL_FAILURE(lock_with_projects(installation, {"plan-1", "plan-2"}));
  const std::string database = installation.database().string();
  ASSERT_FALSE(fs::exists(database + "-wal"));
  ASSERT_FALSE(fs::exists(database + "-shm"));
  const std::string bytes = vk::testing::read_file(installation.database());

  Child child(installation.args("read-only"));
  ASSERT_TRUE(child.spawned());
  const auto status = child.finish();
  ASSERT_TRUE(status.has_value()) << "the child hung";
  if (status->code == 3) GTEST_SKIP() << "no read-only mount here: " << child.errors();
  ASSERT_EQ(status->code, 0) << child.errors();
  const auto& lines = child.lines();
  ASSERT_EQ(lines.size(), 4u) << child.errors();
  EXPECT_EQ(lines[0], "spatial_project_unlock " + std::string(kUnlockedState));
  EXPECT_EQ(lines[1].rfind("spatial_project_list [", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("plan-1"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("plan-2"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "spatial_project_create " + std::string(kIntegrityJson));
  EXPECT_EQ(lines[3], "spatial_project_lock " + std::string(kLockedState));
  EXPECT_EQ(vk::testing::read_file(installation.database()), bytes);
}

#ifdef __linux__
// Another copy of the program writes the repository through a writable path
// while a child reads it through a read-only mount of the same folder, as a
// read-only bind mount of a shared folder would show it. The child answers
// every list with what the writer has committed by then: after a lock that
// left the file alone, while the writer is unlocked with rows in its
// journal, and after it locked again. Skipped where no such mount can be
// made.
TEST(ReadOnlyFileSystem, AViewSeesWhatAnotherCopyWrites) {
  vk::testing::TempDir dir;
  Installation installation(dir.path() / "installation");
  StartedApp writer(installation);
  ASSERT_TRUE(writer.setup()) << writer.setup().error();
  const auto unlock = [&] {
    ASSERT_EQ(writer.call("spatial_project_unlock"), CallResult(std::string(kUnlockedState)));
  };
  const auto lock = [&] {
    ASSERT_EQ(writer.call("spatial_project_lock"), CallResult(std::string(kLockedState)));
  };
  const auto create = [&](const char* id) {
    ASSERT_TRUE(writer.call("spatial_project_create", {{"input", project_input(id)}})) << id;
  };
  unlock();
  create("plan-1");
  lock();

  const fs::path fifo = dir.path() / "commands";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> args = installation.args("read-only-view");
  args.push_back(platform::utf8_path(fifo).value_or(""));
  Child child(std::move(args));
  ASSERT_TRUE(child.spawned());
  // Read and write, so that opening waits for no reader.
  const int commands = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(commands, 0);
  std::size_t answers = 0;
  const auto answer = [&](const std::string& command) -> std::string {
    if (!command.empty()) {
      const std::string line = command + "\n";
      EXPECT_EQ(::write(commands, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    if (!child.read_lines(++answers)) return "<no answer>";
    return child.lines().back();
  };
  const std::string unlocked = answer("");
  if (unlocked == "<no answer>") {
    const auto status = child.finish();
    ::close(commands);
    ASSERT_TRUE(status.has_value()) << "the child hung";
    if (status->code == 3) GTEST_SKIP() << "no read-only mount here: " << child.errors();
    FAIL() << child.errors();
  }
  EXPECT_EQ(unlocked, "spatial_project_unlock " + std::string(kUnlockedState));
  const auto expect_listed = [&](std::vector<const char*> ids) {
    const std::string listed = answer("list");
    EXPECT_EQ(listed.rfind("spatial_project_list [", 0), 0u) << listed;
    for (const char* id : ids)
      EXPECT_NE(listed.find(id), std::string::npos) << id << ": " << listed;
  };
  expect_listed({"plan-1"});

  unlock();
  create("plan-2");
  lock();
  expect_listed({"plan-1", "plan-2"});

  unlock();
  create("plan-3");
  expect_listed({"plan-1", "plan-2", "plan-3"});
  create("plan-4");
  expect_listed({"plan-1", "plan-2", "plan-3", "plan-4"});
  lock();
  expect_listed({"plan-1", "plan-2", "plan-3", "plan-4"});

  unlock();
  create("plan-5");
  expect_listed({"plan-1", "plan-2", "plan-3", "plan-4", "plan-5"});
  lock();

  EXPECT_EQ(answer("end"), "spatial_project_lock " + std::string(kLockedState));
  ::close(commands);
  const auto status = child.finish();
  ASSERT_TRUE(status.has_value()) << "the child hung";
  EXPECT_EQ(status->code, 0) << child.errors();
}
#endif

// A backup tool that keeps a hard link of the database file
// (ln zudud-aziri.db elsewhere/backup.db) gives it a second name. The
// application started anew sets up, unlocks and writes all the same, and
// the backup keeps what it held: the database got a file of its own.
TEST(SecondName, ADatabaseFileWithASecondNameLeavesTheProgramStartedAndUnlocked) {
  vk::testing::TempDir dir;
  Installation installation(dir.path() / "installation");
  ASSERT_NO_FATAL_FAILURE(lock_with_projects(installation, {"plan-1"}));
  const fs::path backup = dir.path() / "elsewhere" / "backup.db";
  fs::create_directories(backup.parent_path());
  fs::create_hard_link(installation.database(), backup);
  const std::string backed_up = vk::testing::read_file(backup);

  StartedApp app(installation);
  ASSERT_TRUE(app.setup()) << app.setup().error();
  ASSERT_EQ(app.call("spatial_project_unlock"), CallResult(std::string(kUnlockedState)));
  ASSERT_TRUE(app.call("spatial_project_create", {{"input", project_input("plan-2")}}));
  const CallResult listed = app.call("spatial_project_list", {{"ownerId", "owner-1"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find("plan-1"), std::string::npos);
  EXPECT_NE(listed->find("plan-2"), std::string::npos);
  ASSERT_EQ(app.call("spatial_project_lock"), CallResult(std::string(kLockedState)));
  EXPECT_FALSE(fs::equivalent(installation.database(), backup));
  EXPECT_EQ(vk::testing::read_file(backup), backed_up);
}

}  // namespace
}  // namespace vk::spatial
