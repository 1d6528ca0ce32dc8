#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "spatial/command_fixture.hpp"
#include "spatial/root_key_store.hpp"
#include "store/store_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fifo_release.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vk::spatial {
namespace {

namespace fs = std::filesystem;

const auto kLockedError = rejected(kLockedJson);
const auto kIntegrityError = rejected(kIntegrityJson);

// Starts locked, with no root key stored yet.
class UnlockLock : public SpatialCommandTest {};

TEST_F(UnlockLock, FirstUnlockCreatesTheKeyAndTheDatabaseAndLaterUnlocksReuseTheKey) {
  EXPECT_EQ(unlock_answer(), kUnlockedState);
  auto key = stored_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32U);
  EXPECT_EQ(call("spatial_repository_status"), kUnlockedState);
  EXPECT_EQ(lock_answer(), kLockedState);
  EXPECT_EQ(call("spatial_repository_status"), kLockedState);
  {
    auto connection = inspect();
    EXPECT_EQ(store::testing::query_optional_text(
                  connection, "SELECT CAST(max(version) AS TEXT) FROM schema_version"),
              "2");
  }
  const int writes = credentials_->writes();
  EXPECT_EQ(unlock_answer(), kUnlockedState);
  EXPECT_EQ(credentials_->writes(), writes);
  EXPECT_TRUE(constant_time_equal(stored_key()->span(), key->span()));
}

// Closing is synchronous: once lock has answered, the store connection and
// the pool are closed, so the last close has folded the journal back in.
TEST_F(UnlockLock, LockClosesTheDatabaseBeforeAnswering) {
  ASSERT_EQ(unlock_answer(), kUnlockedState);
  EXPECT_TRUE(fs::exists(database().string() + "-wal"));
  ASSERT_EQ(lock_answer(), kLockedState);
  EXPECT_FALSE(fs::exists(database().string() + "-wal"));
  EXPECT_FALSE(fs::exists(database().string() + "-shm"));
}

TEST_F(UnlockLock, ADatabaseWithoutItsKeyStaysLockedAndUntouched) {
  ASSERT_EQ(unlock_answer(), kUnlockedState);
  ASSERT_EQ(lock_answer(), kLockedState);
  ASSERT_TRUE(credentials_->remove(kRootKeyService, kRootKeyAccount));
  const std::string before = testing::read_file(database());
  const int writes = credentials_->writes();

  EXPECT_EQ(unlock_answer(), kLockedError);
  EXPECT_EQ(unlock_answer(), kLockedError);
  EXPECT_EQ(testing::read_file(database()), before);
  EXPECT_FALSE(stored_key().has_value());
  EXPECT_EQ(credentials_->writes(), writes);
  EXPECT_EQ(call("spatial_repository_status"), kLockedState);
}

TEST_F(UnlockLock, KeyStoreFailuresAnswerLocked) {
  struct Case {
    const char* name;
    std::size_t stored_length;  // 0: nothing stored
    platform::InMemoryCredentialStore::Faults faults;
  };
  const std::vector<Case> cases = {
      {"31-byte credential", 31, {}},
      {"33-byte credential", 33, {}},
      {"unreadable store", 32, {.cannot_read = true}},
      {"new key cannot be saved", 0, {.cannot_write = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials_->set_faults({});
    (void)credentials_->remove(kRootKeyService, kRootKeyAccount);
    if (c.stored_length != 0) store_key(std::vector<std::uint8_t>(c.stored_length, 0x42));
    credentials_->set_faults(c.faults);
    EXPECT_EQ(unlock_answer(), kLockedError);
    EXPECT_FALSE(fs::exists(database()));
    credentials_->set_faults({});
    EXPECT_EQ(call("spatial_repository_status"), kLockedState);
  }
}

TEST_F(UnlockLock, AWrongKeyIsAnIntegrityFailureThatWritesNothing) {
  ASSERT_EQ(unlock_answer(), kUnlockedState);
  ASSERT_EQ(lock_answer(), kLockedState);
  const std::string before = testing::read_file(database());
  store_key(store::testing::test_key(77));

  EXPECT_EQ(unlock_answer(), kIntegrityError);
  EXPECT_EQ(testing::read_file(database()), before);
  EXPECT_FALSE(fs::exists(database().string() + "-wal"));
  EXPECT_FALSE(fs::exists(database().string() + "-shm"));
  EXPECT_EQ(call("spatial_repository_status"), kLockedState);
}

// A database file emptied from outside (": > zudud-aziri.db") holds no page
// that the stored key could be proved against: it is an integrity failure,
// and neither the file nor the state changes, however often it is tried.
TEST_F(UnlockLock, AnEmptiedDatabaseIsAnIntegrityFailureAndIsLeftAsItIs) {
  ASSERT_EQ(unlock_answer(), kUnlockedState);
  ASSERT_EQ(lock_answer(), kLockedState);
  testing::write_file(database(), "");
  const int writes = credentials_->writes();

  EXPECT_EQ(unlock_answer(), kIntegrityError);
  EXPECT_EQ(unlock_answer(), kIntegrityError);
  EXPECT_EQ(fs::file_size(database()), 0U);
  EXPECT_FALSE(fs::exists(database().string() + "-wal"));
  EXPECT_FALSE(fs::exists(database().string() + "-shm"));
  EXPECT_EQ(credentials_->writes(), writes);
  EXPECT_EQ(call("spatial_repository_status"), kLockedState);
}

TEST_F(UnlockLock, ALinkInPlaceOfTheJournalIsAnIntegrityFailure) {
  testing::write_file(dir_.path() / "target", "keep");
  fs::create_symlink(dir_.path() / "target", database().string() + "-wal");
  EXPECT_EQ(unlock_answer(), kIntegrityError);
  EXPECT_EQ(testing::read_file(dir_.path() / "target"), "keep");
  EXPECT_EQ(call("spatial_repository_status"), kLockedState);
}

// A companion that is not a file at all is refused before SQLite opens it:
// SQLite would wait on a FIFO for a writer that never comes (and every later
// command behind it), and would write through a link into the file
// elsewhere. The answer is the integrity failure; the log names the file and
// why; later commands answer.
TEST_F(UnlockLock, ACompanionThatIsNotAFileIsRefusedAndTheLogSaysWhichAndWhy) {
  unlock();
  ASSERT_TRUE(call("spatial_project_create", {{"input", project_input("plan-1")}}));
  lock();
  const fs::path outside = dir_.path() / "outside";
  enum class Kind { Link, Fifo, Folder };
  struct Case {
    const char* suffix;
    Kind kind;
    const char* why;  // in the log line
  };
  std::vector<Case> cases;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    cases.push_back({suffix, Kind::Link, "is a link"});
    cases.push_back({suffix, Kind::Folder, "is a folder"});
#ifndef _WIN32
    cases.push_back({suffix, Kind::Fifo, "is not a regular file"});
#endif
  }
  bool linked_all = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.why);
    const fs::path companion = database().string() + c.suffix;
    testing::write_file(outside, "keep");
    switch (c.kind) {
      case Kind::Link:
        if (!testing::make_link(outside, companion)) {
          linked_all = false;
          continue;
        }
        break;
      case Kind::Folder:
        fs::create_directory(companion);
        break;
      case Kind::Fifo:
#ifndef _WIN32
        ASSERT_EQ(::mkfifo(companion.c_str(), 0600), 0);
#endif
        break;
    }
    testing::FifoRelease release(companion);
    ::testing::internal::CaptureStderr();
    const CallResult answer = unlock_answer();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, kIntegrityError);
    EXPECT_FALSE(release.finish()) << "the unlock waited on the FIFO";
    EXPECT_NE(said.find(companion.string() + ": " + c.why), std::string::npos) << said;
    EXPECT_EQ(call("spatial_repository_status"), kLockedState);
    EXPECT_EQ(testing::read_file(outside), "keep");
    std::error_code error;
    fs::remove(companion, error);
  }
  unlock();
  const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find("plan-1"), std::string::npos);
  if (!linked_all) GTEST_SKIP() << testing::kNoLinks;
}

// Every entry under `from` made again under `to`, each file as a second name
// of the same file: a backup as `cp -al` makes it.
void link_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory()) {
      link_copy(entry.path(), target);
    } else {
      fs::create_hard_link(entry.path(), target);
    }
  }
}

// After a crash the "-wal" holds writes that are not in the database file
// yet; a backup by hard links gives every file a second name. The unlock
// keeps every write, and nothing it writes reaches the backup: its database
// and "-wal" stay byte for byte as they were, even after the lock folds the
// journal into the live database.
TEST_F(UnlockLock, AHardLinkBackupAfterACrashKeepsEveryWriteAndStaysAsItWas) {
  const fs::path wal = database().string() + "-wal";
  const fs::path shm = database().string() + "-shm";
  const fs::path crashed = dir_.path() / "crashed";
  unlock();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back("plan-" + std::to_string(i));
    ASSERT_TRUE(call("spatial_project_create", {{"input", project_input(ids.back())}}));
  }
  // The files as a crash now would leave them: the journal not folded in.
  fs::create_directories(crashed);
  for (const fs::path& file : {database(), wal, shm})
    fs::copy_file(file, crashed / file.filename());
  ASSERT_GT(fs::file_size(crashed / wal.filename()), 0U);
  lock();
  for (const fs::path& file : {database(), wal, shm}) {
    fs::remove(file);
    if (fs::exists(crashed / file.filename())) fs::copy_file(crashed / file.filename(), file);
  }
  const fs::path backup = dir_.path() / "backup";
  link_copy(dir_.path() / kSpatialFolder, backup / kSpatialFolder);
  const fs::path backup_wal = backup / kSpatialFolder / wal.filename();
  const fs::path backup_database = backup / kSpatialFolder / database().filename();
  const std::string backup_wal_before = testing::read_file(backup_wal);
  const std::string backup_database_before = testing::read_file(backup_database);

  ::testing::internal::CaptureStderr();
  const CallResult answer = unlock_answer();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(answer, kUnlockedState) << said;
  for (const fs::path& file : {database(), wal}) {
    EXPECT_NE(said.find(file.string() + ": had a second name"), std::string::npos) << said;
    EXPECT_EQ(fs::hard_link_count(file), 1U) << file;
  }
  const std::string id_after = "plan-after";
  ASSERT_TRUE(call("spatial_project_create", {{"input", project_input(id_after)}}));
  ids.push_back(id_after);
  const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
  ASSERT_TRUE(listed) << listed.error();
  for (const auto& id : ids) EXPECT_NE(listed->find(id), std::string::npos) << id;
  EXPECT_EQ(testing::read_file(backup_wal), backup_wal_before);
  lock();
  EXPECT_EQ(testing::read_file(backup_wal), backup_wal_before);
  EXPECT_EQ(testing::read_file(backup_database), backup_database_before);
  // Nothing of the copy is left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(temporary()));
}

// A companion planted as a second name of a file elsewhere is given a file
// of its own too: the unlock answers and the file elsewhere never changes.
TEST_F(UnlockLock, ACompanionWithASecondNameIsKeptAndTheOtherNameNeverChanges) {
  unlock();
  ASSERT_TRUE(call("spatial_project_create", {{"input", project_input("plan-1")}}));
  lock();
  const fs::path outside = dir_.path() / "outside";
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(suffix);
    const fs::path companion = database().string() + suffix;
    testing::write_file(outside, "keep");
    fs::create_hard_link(outside, companion);
    ::testing::internal::CaptureStderr();
    const CallResult answer = unlock_answer();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, kUnlockedState) << said;
    EXPECT_NE(said.find(companion.string() + ": had a second name"), std::string::npos) << said;
    EXPECT_TRUE(
        call("spatial_project_create", {{"input", project_input(std::string("plan") + suffix)}}));
    EXPECT_EQ(lock_answer(), kLockedState);
    EXPECT_EQ(testing::read_file(outside), "keep");
    EXPECT_EQ(fs::hard_link_count(outside), 1U);
    fs::remove(outside);
  }
  unlock();
  const CallResult listed = call("spatial_project_list", {{"ownerId", "owner-1"}});
  ASSERT_TRUE(listed) << listed.error();
  for (const char* id : {"plan-1", "plan-wal", "plan-shm", "plan-journal"})
    EXPECT_NE(listed->find(std::string("\"") + id + "\""), std::string::npos) << id;
}

#ifdef __linux__
// Makes the database's "-wal" a second name of `outside` whenever the
// database file is opened, as soon as the system says so (inotify): after
// every look by name, and usually before SQLite opens its "-wal". Counts the
// names it made.
class WalPlanter {
 public:
  WalPlanter(const fs::path& database, fs::path outside)
      : database_name_(database.filename().string()),
        wal_(database.string() + "-wal"),
        outside_(std::move(outside)),
        watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (watch_ >= 0 && ::inotify_add_watch(watch_, database.parent_path().c_str(), IN_OPEN) >= 0)
      thread_ = std::thread([this] { plant(); });
  }
  WalPlanter(const WalPlanter&) = delete;
  WalPlanter& operator=(const WalPlanter&) = delete;
  ~WalPlanter() {
    stop_ = true;
    if (thread_.joinable()) testing::join_within(thread_, "the -wal planter");
    if (watch_ >= 0) ::close(watch_);
  }

  [[nodiscard]] bool watching() const { return thread_.joinable(); }
  [[nodiscard]] int planted() const { return planted_; }

 private:
  void plant() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    while (!stop_) {
      pollfd ready{watch_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const ssize_t got = ::read(watch_, buffer.data(), buffer.size());
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0 && database_name_ == event->name &&
            ::link(outside_.c_str(), wal_.c_str()) == 0)
          ++planted_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  const std::string database_name_;
  const fs::path wal_;
  const fs::path outside_;
  const int watch_;
  std::atomic<bool> stop_{false};
  std::atomic<int> planted_{0};
  std::thread thread_;
};

// A "-wal" that names a file outside, made the moment the database file is
// opened, falls between every look by name and SQLite's open of it: the
// opening refuses it there, on the descriptor it would use, and the file
// outside never changes, however the race falls out. An unlock that came
// first works on its own "-wal".
TEST_F(UnlockLock, ASecondNameOfTheWalPlantedAsTheDatabaseOpensNeverReachesTheFileOutside) {
  unlock();
  ASSERT_TRUE(call("spatial_project_create", {{"input", project_input("plan-1")}}));
  lock();
  const fs::path outside = dir_.path() / "outside";
  testing::write_file(outside, "keep");
  const auto written = fs::last_write_time(outside);
  const fs::path wal = database().string() + "-wal";
  WalPlanter planter(database(), outside);
  ASSERT_TRUE(planter.watching());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const CallResult answer = unlock_answer();
    if (answer == kUnlockedState) {
      const std::string id = "plan-round-" + std::to_string(round);
      EXPECT_TRUE(call("spatial_project_create", {{"input", project_input(id)}}));
      EXPECT_EQ(lock_answer(), kLockedState);
    } else {
      EXPECT_EQ(answer, kIntegrityError);
    }
    EXPECT_EQ(testing::read_file(outside), "keep");
    EXPECT_EQ(fs::last_write_time(outside), written);
    std::error_code error;
    if (fs::equivalent(wal, outside, error)) fs::remove(wal);
  }
  RecordProperty("planted", planter.planted());
}
#endif

TEST_F(UnlockLock, OnlyTheMainWindowMayUnlockOrLock) {
  for (const char* command : {"spatial_project_unlock", "spatial_project_lock"}) {
    EXPECT_EQ(call(command, nlohmann::json::object(), "call-1"), kLockedError) << command;
  }
  EXPECT_EQ(credentials_->reads(), 0);
  EXPECT_FALSE(fs::exists(database()));
  ASSERT_EQ(unlock_answer(), kUnlockedState);
  EXPECT_EQ(call("spatial_project_lock", nlohmann::json::object(), "Main"), kLockedError);
  EXPECT_EQ(call("spatial_repository_status"), kUnlockedState);
}

TEST_F(UnlockLock, StagingLeftoversAreRemovedOnlyWhenTheStateChangesHands) {
  const fs::path staged = temporary() / ".spatial-staging-1";
  ASSERT_EQ(unlock_answer(), kUnlockedState);
  testing::write_file(staged, "x");
  // Already unlocked: nothing else is done.
  EXPECT_EQ(unlock_answer(), kUnlockedState);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_EQ(lock_answer(), kLockedState);
  EXPECT_FALSE(fs::exists(staged));
  // Already locked: the cleanup still runs.
  testing::write_file(staged, "x");
  EXPECT_EQ(lock_answer(), kLockedState);
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(UnlockLock, TheCleanupRemovesPrefixedFilesAndLinksOnly) {
  const fs::path outside = dir_.path() / "outside.txt";
  testing::write_file(outside, "keep");
  testing::write_file(temporary() / ".spatial-staging-", "x");
  testing::write_file(temporary() / ".spatial-staging-file", "x");
  fs::create_directory(temporary() / ".spatial-staging-dir");
  fs::create_symlink(outside, temporary() / ".spatial-staging-link");
  testing::write_file(temporary() / "unrelated", "x");

  EXPECT_EQ(unlock_answer(), kUnlockedState);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temporary()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".spatial-staging-dir", "unrelated"}));
  EXPECT_EQ(testing::read_file(outside), "keep");
}

TEST_F(UnlockLock, AnUnsafeOrMissingTemporaryFolderIsAnIntegrityFailure) {
  const fs::path target = dir_.path() / "elsewhere";
  fs::create_directories(target);
  testing::write_file(target / ".spatial-staging-x", "keep");
  fs::remove_all(temporary());
  fs::create_directory_symlink(target, temporary());

  EXPECT_EQ(unlock_answer(), kIntegrityError);
  EXPECT_EQ(lock_answer(), kIntegrityError);
  EXPECT_EQ(testing::read_file(target / ".spatial-staging-x"), "keep");
  EXPECT_FALSE(stored_key().has_value());
  EXPECT_FALSE(fs::exists(database()));

  fs::remove(temporary());
  EXPECT_EQ(unlock_answer(), kIntegrityError);
  EXPECT_EQ(call("spatial_repository_status"), kLockedState);
}

// A lock whose cleanup fails still closes the repository.
TEST_F(UnlockLock, AFailedCleanupOnLockStillLocks) {
  ASSERT_EQ(unlock_answer(), kUnlockedState);
  fs::remove_all(temporary());
  EXPECT_EQ(lock_answer(), kIntegrityError);
  EXPECT_EQ(call("spatial_repository_status"), kLockedState);
  EXPECT_FALSE(fs::exists(database().string() + "-wal"));
}

// A credential store whose calls wait for its user, as a keyring asking to be
// unlocked does, until the test answers for the user (or a minute passes,
// which only a command that waits for it would see).
class WaitingCredentialStore final : public platform::CredentialStore {
 public:
  Expected<std::optional<SecretBytes>, platform::CredentialFailure> read(
      std::string_view service, std::string_view account) override {
    wait_for_user();
    return inner_.read(service, account);
  }
  Expected<void, platform::CredentialFailure> write(std::string_view service,
                                                    std::string_view account,
                                                    std::span<const std::uint8_t> value) override {
    wait_for_user();
    return inner_.write(service, account, value);
  }
  Expected<platform::CredentialDeleted, platform::CredentialFailure> remove(
      std::string_view service, std::string_view account) override {
    return inner_.remove(service, account);
  }

  void answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = true;
    changed_.notify_all();
  }
  // Waits until a call has reached the keyring.
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return calls_ > 0; });
  }
  [[nodiscard]] int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  [[nodiscard]] int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  void wait_for_user() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(1), [this] { return answered_; });
    --waiting_;
  }

  platform::InMemoryCredentialStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  int calls_ = 0;
  int waiting_ = 0;
};

// Unlock holds the state exclusively while it fetches the key; a store that
// waits for its user must not freeze every other command (and the exit)
// behind it.
TEST(UnlockWithAWaitingKeyring, AnswersLockedAfterItsWaitAndHoldsNothingMeanwhile) {
  vk::testing::TempDir dir;
  const framework::CommandTable table = spatial_command_table();
  auto app = vk::testing::make_test_app(table, dir.path());
  auto keyring = std::make_shared<WaitingCredentialStore>();
  SpatialWaits waits;
  waits.credential_store = std::chrono::milliseconds(100);
  ASSERT_TRUE(setup_spatial_repository(app->handle(), keyring, waits));
  const auto call = [&app](std::string_view command) {
    return framework::invoke(*app, command, nlohmann::json::object(), std::string("main"));
  };

  EXPECT_EQ(call("spatial_project_unlock"), rejected(kLockedJson));
  // Answered while the keyring still waits for its user.
  ASSERT_TRUE(keyring->wait_entered());
  EXPECT_EQ(keyring->waiting(), 1);
  EXPECT_EQ(call("spatial_repository_status"), CallResult(std::string(kLockedState)));
  // A second unlock does not run beside the call still in the keyring, which
  // could otherwise finish after it and overwrite what it saved.
  EXPECT_EQ(call("spatial_project_unlock"), rejected(kLockedJson));
  EXPECT_EQ(keyring->calls(), 1);

  keyring->answer();
  // The first call ends on its own; then the keyring serves unlock again.
  CallResult unlocked = rejected(kLockedJson);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!unlocked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    unlocked = call("spatial_project_unlock");
  }
  EXPECT_EQ(unlocked, CallResult(std::string(kUnlockedState)));
}

}  // namespace
}  // namespace vk::spatial
