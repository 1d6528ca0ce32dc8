// The key store on the in-memory credential store, with its faults, and its
// legacy files when they are not what they seem.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "held_job.hpp"
#include "key_store_scenarios.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "support/wait.hpp"

namespace vk::app {

std::shared_ptr<platform::CredentialStore> make_scenario_store(const std::string&) {
  return std::make_shared<platform::InMemoryCredentialStore>();
}

namespace {

class KeyStoreFaults : public KeyStoreScenario {
 protected:
  platform::InMemoryCredentialStore& memory() {
    return static_cast<platform::InMemoryCredentialStore&>(*credentials_);
  }
};

TEST_F(KeyStoreFaults, ValuesAreKeptAsUtf16UnderTheServiceAndEmptyReadsAsAbsent) {
  ASSERT_TRUE(set("vk-orvane-ai", "a\xC3\xA9"));
  auto raw = credentials_->read("com.velkor.orvane.desktop", "vk-orvane-ai");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->view(), std::string_view("a\0\xE9\0", 4));
  ASSERT_TRUE(credentials_->write("com.velkor.orvane.desktop", "vk-orvane-ai", {}));
  EXPECT_EQ(get("vk-orvane-ai"), std::nullopt);
}

TEST_F(KeyStoreFaults, AValueOverTheSizeLimitFails) {
  EXPECT_FALSE(set("vk-orvane-ai", std::string(1281, 'x')));  // 2562 bytes as UTF-16
  EXPECT_TRUE(set("vk-orvane-ai", std::string(1280, 'x')));
}

TEST_F(KeyStoreFaults, AFailedReadNeverReplacesTheClientDataKey) {
  const auto made = secret();
  ASSERT_TRUE(made);
  const int writes = memory().writes();
  memory().set_faults({.cannot_read = true});
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_EQ(memory().writes(), writes);
  memory().set_faults({});
  EXPECT_EQ(secret(), made);

  // A migration that fails is a failed read too.
  write_legacy("store.json", "{");
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_EQ(memory().writes(), writes);
  EXPECT_EQ(credential("vk-client-data-key"), made);
}

TEST_F(KeyStoreFaults, AFailedWriteMidMigrationLeavesBothFiles) {
  const std::string main = R"({"vk-astrologer-session":"s","vk-orvane-ai":"o"})";
  write_legacy("store.json", main);
  write_legacy("store.json.tmp", "{}");
  memory().set_faults({.cannot_write = true});
  EXPECT_EQ(get("vk-orvane-ai"), std::nullopt);
  EXPECT_EQ(legacy("store.json"), main);
  EXPECT_TRUE(legacy_exists("store.json.tmp"));
  EXPECT_EQ(remove("vk-client-data-key"), DeleteResult(unexpected(kDeletionFailed)));
}

TEST_F(KeyStoreFaults, WithoutADocumentsFolderOnlyTheCredentialStoreServes) {
  framework::PathResolver nowhere{"com.velkor.orvane",
                                  {dir_ / "app", std::filesystem::path(), std::nullopt}};
  EXPECT_TRUE(store_set(state_, runtime_, nowhere, "vk-orvane-ai", "v"));
  EXPECT_EQ(std::string(store_get(state_, runtime_, nowhere, "vk-orvane-ai")->view()), "v");
  EXPECT_EQ(store_delete(state_, runtime_, nowhere, "vk-orvane-ai"), DeleteResult(true));
}

TEST_F(KeyStoreFaults, TheRewrittenFileHasItsLayoutAndTheOtherMembersTheirExactText) {
  // Numbers no double holds, forms a writer would normalise, a repeated
  // member, escapes, nested layout, and an allowed key written with an escape.
  const std::string before =
      "{\n  \"big\": 18446744073709551617,\n  \"vk-astrologer-session\": \"s\",\n"
      "  \"z\": -0, \"e\":1E2,\n  \"dup\": 1,\n  \"dup\": [2, {\"b\" :true}],\n"
      "  \"vk-orvane\\u002dai\": \"o\",\t\"\\u00e9sc\":\"\\u00e9\\/\"\n}";
  // A line per member, two spaces in, sorted by the decoded key's bytes (so
  // "\u00e9sc", that is U+00E9, comes last); the repeated member twice, in
  // its order.
  const std::string after =
      "{\n  \"big\": 18446744073709551617,\n  \"dup\": 1,\n  \"dup\": [2, {\"b\" :true}],\n"
      "  \"e\": 1E2,\n  \"z\": -0,\n  \"\\u00e9sc\": \"\\u00e9\\/\"\n}";
  write_legacy("store.json", before);
  EXPECT_EQ(get("vk-astrologer-session"), "s");
  EXPECT_EQ(credential("vk-orvane-ai"), "o");
  EXPECT_EQ(legacy("store.json"), after);
  // Written in that layout, the same members come out the same.
  write_legacy("store.json", "{\n  \"vk-client-data-key\": \"c\",\n" + after.substr(2));
  EXPECT_EQ(get("vk-client-data-key"), "c");
  EXPECT_EQ(legacy("store.json"), after);

  // The same when a deletion takes one member out, first or last.
  write_legacy("store.json", R"({"vk-client-data-key":"c" , "n":1.50})");
  EXPECT_EQ(remove("vk-client-data-key"), DeleteResult(true));
  EXPECT_EQ(legacy("store.json"), "{\n  \"n\": 1.50\n}");
  write_legacy("store.json", "{ \"n\":[1e0] ,\"vk-client-data-key\":\"c\", \"m\":{} }");
  EXPECT_EQ(remove("vk-client-data-key"), DeleteResult(true));
  EXPECT_EQ(legacy("store.json"), "{\n  \"m\": {},\n  \"n\": [1e0]\n}");
}

TEST_F(KeyStoreFaults, ALegacyFileOverTheLimitIsRefused) {
  write_legacy("store.json", R"({"vk-orvane-ai":"o"})");
  std::filesystem::resize_file(state_folder_ / "store.json", kMaxLegacyStoreBytes + 1);
  EXPECT_EQ(get("vk-orvane-ai"), std::nullopt);
  EXPECT_EQ(credential("vk-orvane-ai"), std::nullopt);
  EXPECT_EQ(std::filesystem::file_size(state_folder_ / "store.json"), kMaxLegacyStoreBytes + 1);
}

#ifndef _WIN32
// The legacy files hold secrets in plain text: whichever command rewrites
// one leaves it no more open than it was, and never open beyond its owner's
// read and write, whatever the umask.
TEST_F(KeyStoreFaults, RewrittenLegacyFilesStayTheirOwnersAlone) {
  namespace fs = std::filesystem;
  const auto mode_of = [this](const char* name) {
    struct stat info {};
    if (::lstat((state_folder_ / name).c_str(), &info) != 0) return mode_t{07777};
    return static_cast<mode_t>(info.st_mode & 07777);
  };
  const auto plant = [this](const char* name, const std::string& text, mode_t mode) {
    fs::remove(state_folder_ / name);
    write_legacy(name, text);
    ASSERT_EQ(::chmod((state_folder_ / name).c_str(), mode), 0);
  };
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Not the umask, then, keeps them private.
  const mode_t umask_before = ::umask(0);
  for (const Case& c : {Case{0600, 0600}, Case{0640, 0600}, Case{0666, 0600}, Case{0400, 0400}}) {
    SCOPED_TRACE("mode " + std::to_string(c.before));
    // A migration rewrites "store.json".
    plant("store.json", R"({"vk-orvane-ai":"o","keep":1})", c.before);
    EXPECT_EQ(get("vk-orvane-ai"), "o");
    EXPECT_EQ(legacy("store.json"), "{\n  \"keep\": 1\n}");
    EXPECT_EQ(mode_of("store.json"), c.after);

    // A deletion rewrites both; its migration then fails (the credential
    // store cannot be read), so both stay as rewritten, another key's
    // secret still in each.
    plant("store.json", R"({"vk-orvane-ai":"o","vk-astrologer-session":"s","keep":1})", c.before);
    plant("store.json.tmp", R"({"vk-orvane-ai":"t","vk-client-data-key":"c"})", c.before);
    memory().set_faults({.cannot_read = true});
    EXPECT_EQ(remove("vk-orvane-ai"), DeleteResult(unexpected(kDeletionFailed)));
    memory().set_faults({});
    EXPECT_EQ(legacy("store.json"), "{\n  \"keep\": 1,\n  \"vk-astrologer-session\": \"s\"\n}");
    EXPECT_EQ(legacy("store.json.tmp"), "{\n  \"vk-client-data-key\": \"c\"\n}");
    EXPECT_EQ(mode_of("store.json"), c.after);
    EXPECT_EQ(mode_of("store.json.tmp"), c.after);
    EXPECT_FALSE(legacy_exists("store.json.migrating"));
    fs::remove(state_folder_ / "store.json.tmp");
  }
  ::umask(umask_before);
}

// Links to an outside folder and FIFOs with no writer in place of the
// legacy files: nothing outside is written, nothing waits, and a file that
// is not a regular file is never taken for one.
TEST_F(KeyStoreFaults, LinksAndSpecialFilesAreNeitherFollowedNorWaitedOn) {
  namespace fs = std::filesystem;
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  const std::string precious = R"({"vk-orvane-ai":"outside"})";
  testing::write_file(outside / "file", precious);
  const auto fifo = [this](const std::string& name) {
    fs::create_directories(state_folder_);
    return ::mkfifo((state_folder_ / name).c_str(), 0600) == 0;
  };
  const auto link = [&](const std::string& name, const fs::path& to) {
    fs::create_directories(state_folder_);
    fs::create_symlink(to, state_folder_ / name);
  };
  const std::string main = R"({"vk-orvane-ai":"o","keep":1})";

  // A link or a FIFO as ".migrating": a link is replaced by a fresh file; a
  // FIFO fails the rewrite and stays.
  write_legacy("store.json", main);
  link("store.json.migrating", outside / "file");
  EXPECT_EQ(get("vk-orvane-ai"), "o");
  EXPECT_EQ(legacy("store.json"), "{\n  \"keep\": 1\n}");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state_folder_ / "store.json")));
  EXPECT_FALSE(legacy_exists("store.json.migrating"));
  link("store.json.migrating", outside / "absent");
  write_legacy("store.json", R"({"vk-client-data-key":"c","keep":1})");
  EXPECT_EQ(get("vk-client-data-key"), "c");
  EXPECT_FALSE(fs::exists(outside / "absent"));
  write_legacy("store.json", R"({"vk-astrologer-session":"a","keep":1})");
  ASSERT_TRUE(fifo("store.json.migrating"));
  EXPECT_EQ(get("vk-astrologer-session"), std::nullopt);
  EXPECT_EQ(legacy("store.json"), R"({"vk-astrologer-session":"a","keep":1})");
  EXPECT_EQ(fs::symlink_status(state_folder_ / "store.json.migrating").type(), fs::file_type::fifo);
  fs::remove(state_folder_ / "store.json.migrating");
  fs::remove(state_folder_ / "store.json");

  // "store.json" or its companion as a FIFO, or as a link (to the outside
  // file, or to a device that never ends): every command fails at once.
  for (const char* name : {"store.json", "store.json.tmp"}) {
    for (int kind = 0; kind < 3; ++kind) {
      if (kind == 0) {
        ASSERT_TRUE(fifo(name));
      }
      if (kind == 1) link(name, outside / "file");
      if (kind == 2) link(name, "/dev/zero");
      EXPECT_EQ(get("vk-orvane-ai"), std::nullopt) << name << " " << kind;
      EXPECT_EQ(remove("vk-orvane-ai"), DeleteResult(unexpected(kDeletionFailed)))
          << name << " " << kind;
      fs::remove(state_folder_ / name);
    }
  }
  EXPECT_EQ(testing::read_file(outside / "file"), precious);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}
#endif

// A credential store whose calls wait for as long as the test holds them: a
// keyring that stops answering, and answers again when the test says so.
class HeldCredentialStore final : public platform::CredentialStore {
 public:
  void hold() {
    MutexLock lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      MutexLock lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Calls that reached the store, and those of them not yet ended.
  [[nodiscard]] int entered() const { return entered_.load(); }
  [[nodiscard]] int in_progress() const { return in_progress_.load(); }

  Expected<std::optional<SecretBytes>, platform::CredentialFailure> read(
      std::string_view service, std::string_view account) override {
    const Call call(*this);
    return memory_.read(service, account);
  }
  Expected<void, platform::CredentialFailure> write(std::string_view service,
                                                    std::string_view account,
                                                    std::span<const std::uint8_t> value) override {
    const Call call(*this);
    return memory_.write(service, account, value);
  }
  Expected<platform::CredentialDeleted, platform::CredentialFailure> remove(
      std::string_view service, std::string_view account) override {
    const Call call(*this);
    return memory_.remove(service, account);
  }

 private:
  struct Call {
    explicit Call(HeldCredentialStore& store) : store(store) {
      ++store.entered_;
      ++store.in_progress_;
      MutexLock lock(store.mutex_);
      lock.wait(store.changed_, [&]() VK_REQUIRES(store.mutex_) { return !store.held_; });
    }
    ~Call() { --store.in_progress_; }
    HeldCredentialStore& store;
  };

  platform::InMemoryCredentialStore memory_;
  Mutex mutex_;
  std::condition_variable changed_;
  bool held_ VK_GUARDED_BY(mutex_) = false;
  std::atomic<int> entered_{0};
  std::atomic<int> in_progress_{0};
};

// A store that breaks its own time limit costs each operation the state's
// bound, and the operations answer the failure values; the calls still reach
// the store one at a time in the order asked:
// one that had started ends before the next starts, and one given up before
// its turn never starts (a set answered false does not land later, over a
// newer value).
TEST(KeyStoreStall, StalledCallsFailAtTheirBoundAndNeverOvertakeOneAnother) {
  testing::TempDir dir;
  const framework::PathResolver paths{"com.velkor.orvane",
                                      {dir / "app", dir / "Documents", std::nullopt}};
  auto store = std::make_shared<HeldCredentialStore>();
  StoreState state(store, std::chrono::milliseconds(100));
  Runtime runtime;
  const auto get = [&](std::string_view key) -> std::optional<std::string> {
    auto value = store_get(state, runtime, paths, key);
    if (!value) return std::nullopt;
    return std::string(value->view());
  };

  store->hold();
  // The first write to reach the store stays in it. On a loaded machine a
  // try may pass its bound before its call has even started: such a call
  // never starts, so the tries go on until one has.
  ASSERT_TRUE(testing::wait_until([&] {
    EXPECT_FALSE(store_set(state, runtime, paths, "vk-orvane-ai", "a"));
    return store->entered() > 0;
  }));
  EXPECT_FALSE(store_set(state, runtime, paths, "vk-orvane-ai", "b"));
  EXPECT_EQ(get("vk-orvane-ai"), std::nullopt);
  EXPECT_EQ(store_delete(state, runtime, paths, "vk-orvane-ai"),
            DeleteResult(unexpected(kDeletionFailed)));
  EXPECT_EQ(secret_get_or_create(state, runtime, paths), std::nullopt);
  EXPECT_EQ(store->entered(), 1);

  store->release();
  ASSERT_TRUE(testing::wait_until([&] { return store->in_progress() == 0; }));
  EXPECT_EQ(store->entered(), 1);
  EXPECT_EQ(get("vk-orvane-ai"), "a");
  EXPECT_TRUE(store_set(state, runtime, paths, "vk-orvane-ai", "c"));
  EXPECT_EQ(get("vk-orvane-ai"), "c");
}

TEST(KeyStoreCommandQueue, RunsJobsOneAtATimeInTheOrderSubmitted) {
  Runtime runtime;
  CommandQueue queue;
  constexpr int kJobs = 200;
  Mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < kJobs; ++i) {
    queue.submit(runtime, [&, i](JobStart start) {
      EXPECT_TRUE(start);
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      {
        MutexLock lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  ASSERT_TRUE(testing::wait_until([&] {
    MutexLock lock(mutex);
    return order.size() == kJobs;
  }));
  EXPECT_FALSE(overlapped);
  MutexLock lock(mutex);
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
}

// What each job was told, in the order the jobs were called.
class Told {
 public:
  CommandQueue::Job job(int id) {
    return [this, id](JobStart start) {
      MutexLock lock(mutex_);
      told_.emplace_back(id, start ? std::string("run") : std::string(start.error().message));
    };
  }
  [[nodiscard]] std::vector<std::pair<int, std::string>> told() {
    MutexLock lock(mutex_);
    return told_;
  }

 private:
  Mutex mutex_;
  std::vector<std::pair<int, std::string>> told_ VK_GUARDED_BY(mutex_);
};

TEST(KeyStoreCommandQueue, AJobThatThrowsLeavesTheJobsBehindItRunning) {
  Runtime runtime;
  CommandQueue queue;
  HeldJob held;
  Told told;
  ASSERT_TRUE(held.hold(runtime, queue));
  queue.submit(runtime, [](JobStart) { throw std::bad_alloc(); });
  queue.submit(runtime, told.job(1));
  held.release();
  ASSERT_TRUE(testing::wait_until([&] { return told.told().size() == 1; }));
  // A later submission finds the runner free again, rather than marked busy
  // for good.
  queue.submit(runtime, told.job(2));
  ASSERT_TRUE(testing::wait_until([&] { return told.told().size() == 2; }));
  EXPECT_EQ(told.told(), (std::vector<std::pair<int, std::string>>{{1, "run"}, {2, "run"}}));
}

// At the exit: the job running runs on; those waiting behind it are told at
// once, on the closing thread, and never run; so is every later one.
TEST(KeyStoreCommandQueue, ClosingTellsTheWaitingJobsAtOnceAndLetsTheRunningOneEnd) {
  Runtime runtime;
  CommandQueue queue;
  HeldJob held;
  Told told;
  ASSERT_TRUE(held.hold(runtime, queue));
  queue.submit(runtime, told.job(1));
  queue.submit(runtime, told.job(2));
  queue.close();
  queue.close();
  const std::string closed(kQueueClosedMessage);
  EXPECT_EQ(told.told(), (std::vector<std::pair<int, std::string>>{{1, closed}, {2, closed}}));
  queue.submit(runtime, told.job(3));
  EXPECT_EQ(told.told().size(), 3U);
  held.release();
}

TEST(KeyStoreCommandQueue, WithoutAThreadEveryJobHearsTheRefusalAtOnce) {
  Runtime runtime(Runtime::Limits{
      1, 4, 4, std::chrono::seconds(10), [](UniqueFunction<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }});
  CommandQueue queue;
  for (int i = 0; i < 2; ++i) {
    std::optional<bool> started;
    queue.submit(runtime, [&](JobStart start) { started = start.has_value(); });
    EXPECT_EQ(started, false) << i;
  }
}

}  // namespace
}  // namespace vk::app
