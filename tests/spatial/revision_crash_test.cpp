// A process appending revisions is killed at random moments, again and again;
// the database it leaves must pass both integrity checks and hold every
// append that was answered, on an unbroken chain.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "spatial/command_fixture.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/snapshot_fixture.hpp"
#include "store/connection.hpp"
#include "store/project_queries.hpp"

extern char** environ;

namespace vk::spatial {
namespace {

using Clock = std::chrono::steady_clock;

struct Answered {
  std::string id;
  std::string hash;
};

// One run of the child: started, fed the root key, killed `delay` after it
// reported ready. Returns the appends it answered before it died.
class ChildRun {
 public:
  ChildRun(const std::string& app_data, std::span<const std::uint8_t> root_key) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const std::string program = VK_REVISION_APPEND_CHILD;
    const std::string snapshot = testing::reference_snapshot_path();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                               const_cast<char*>(app_data.c_str()),
                               const_cast<char*>(snapshot.c_str()), nullptr};
    spawned_ = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    output_ = output[0];
    if (spawned_) {
      const auto written = ::write(input[1], root_key.data(), root_key.size());
      spawned_ = written == static_cast<ssize_t>(root_key.size());
    }
    ::close(input[1]);
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ~ChildRun() {
    if (spawned_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  [[nodiscard]] bool spawned() const { return spawned_; }

  // Reads lines until `deadline`; false at end of output.
  bool read_until(Clock::time_point deadline) {
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return true;
      pollfd poll_fd{output_, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!read_some()) return false;
    }
  }

  bool wait_ready(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready_ && Clock::now() < deadline) {
      if (!read_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(10))))
        return false;
    }
    return ready_;
  }

  // Reads until the child has answered an append; false at end of output or
  // after `limit`.
  bool wait_answered(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (answered_.empty() && Clock::now() < deadline) {
      if (!read_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(10))))
        return false;
    }
    return !answered_.empty();
  }

  // Kills the child, then takes in whatever it had written before it died.
  void kill_and_drain() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    spawned_ = false;
    killed_by_us_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    while (read_some()) {
    }
  }

  [[nodiscard]] bool killed_by_us() const { return killed_by_us_; }
  [[nodiscard]] const std::map<std::int64_t, Answered>& answered() const { return answered_; }

 private:
  bool read_some() {
    char buffer[4096];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      take_line(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  // Only complete lines count: a line cut short by the kill was not answered.
  void take_line(const std::string& line) {
    if (line == "ready") {
      ready_ = true;
      return;
    }
    std::istringstream in(line);
    std::string word;
    std::int64_t number = 0;
    Answered answer;
    if (in >> word >> number >> answer.id >> answer.hash && word == "appended")
      answered_[number] = answer;
  }

  pid_t pid_ = -1;
  bool spawned_ = false;
  bool ready_ = false;
  bool killed_by_us_ = false;
  int output_ = -1;
  std::string pending_;
  std::map<std::int64_t, Answered> answered_;
};

class RevisionCrash : public SpatialCommandTest {};

TEST_F(RevisionCrash, KilledAppendsLeaveAnIntactChainWithEveryAnsweredRevision) {
  unlock();
  seed_project(testing::kOwnerId, testing::kProjectId);
  lock();
  auto root_key = credentials_->read(kRootKeyService, kRootKeyAccount);
  ASSERT_TRUE(root_key && *root_key);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 40);

  std::map<std::int64_t, Answered> answered;
  constexpr int kRuns = 30;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildRun child(dir_.path().string(), (*root_key)->span());
    ASSERT_TRUE(child.spawned());
    ASSERT_TRUE(child.wait_ready(std::chrono::seconds(30)));
    // On a slow machine no append may finish within the random delays; the
    // last run then waits for one, so that the check below has answers to find.
    if (run == kRuns - 1 && answered.empty()) {
      ASSERT_TRUE(child.wait_answered(std::chrono::seconds(60))) << "no append was answered";
    }
    ASSERT_TRUE(child.read_until(Clock::now() + std::chrono::milliseconds(delay_ms(random))))
        << "the child ended on its own";
    child.kill_and_drain();
    EXPECT_TRUE(child.killed_by_us());
    for (const auto& [number, answer] : child.answered()) answered[number] = answer;
  }
  ASSERT_FALSE(answered.empty());

  auto database_key = derive_database_key((*root_key)->span());
  ASSERT_TRUE(database_key);
  auto connection = store::open_store_connection(
      dir_.path() / "spatial" / "zudud-aziri.db",
      store::DatabaseKey(database_key->data(), store::kDatabaseKeySize));
  ASSERT_TRUE(connection) << connection.error().message();
  auto intact = store::check_store_integrity(*connection);
  EXPECT_TRUE(intact) << intact.error().message();

  // The chain: numbers 1..n, each revision's parent the one before it, one
  // command each, and the head on the last.
  auto statement = connection->prepare(
      "SELECT revision.revision_number, revision.id, revision.content_hash, "
      "coalesce(revision.parent_revision_id, ''), coalesce(revision.parent_content_hash, ''), "
      "(SELECT count(*) FROM spatial_commands AS command WHERE command.result_revision_id = "
      "revision.id) FROM spatial_revisions AS revision WHERE revision.project_id = 'prj-0001' "
      "ORDER BY revision.revision_number");
  ASSERT_TRUE(statement);
  std::int64_t expected_number = 1;
  std::string previous_id;
  std::string previous_hash;
  std::map<std::int64_t, Answered> stored;
  while (true) {
    auto row = statement->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    EXPECT_EQ(statement->column_int64(0), expected_number);
    EXPECT_EQ(statement->column_text(3), previous_id);
    EXPECT_EQ(statement->column_text(4), previous_hash);
    EXPECT_EQ(statement->column_int64(5), 1);
    previous_id = statement->column_text(1);
    previous_hash = statement->column_text(2);
    stored[expected_number] = Answered{previous_id, previous_hash};
    ++expected_number;
  }
  for (const auto& [number, answer] : answered) {
    ASSERT_TRUE(stored.count(number)) << "answered revision " << number << " is missing";
    EXPECT_EQ(stored[number].id, answer.id);
    EXPECT_EQ(stored[number].hash, answer.hash);
  }
  auto project = store::load_project(*connection, testing::kOwnerId, testing::kProjectId);
  ASSERT_TRUE(project && *project);
  EXPECT_EQ((*project)->active_revision_number, expected_number - 1);
  EXPECT_EQ((*project)->active_revision_id.value_or(""), previous_id);
  EXPECT_EQ((*project)->active_revision_hash.value_or(""), previous_hash);
}

}  // namespace
}  // namespace vk::spatial
