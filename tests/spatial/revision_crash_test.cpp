// A process appending revisions is killed at random moments, again and again;
// the database it leaves must pass both integrity checks and hold every
// append that was answered, on an unbroken chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "common/hex.hpp"
#include "platform/child_process.hpp"
#include "platform/path_text.hpp"
#include "spatial/command_fixture.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/snapshot_fixture.hpp"
#include "store/connection.hpp"
#include "store/project_queries.hpp"

namespace vk::spatial {
namespace {

using Clock = std::chrono::steady_clock;

struct Answered {
  std::string id;
  std::string hash;
};

// One run of the child: started with the root key, and killed when the test
// decides. Collects the appends it answered before it died, and when each
// answer came.
class ChildRun {
 public:
  ChildRun(const std::filesystem::path& app_data, std::span<const std::uint8_t> root_key) {
    const SecretBytes key = to_lower_hex_secret(root_key);
    auto started = platform::ChildCommand(VK_REVISION_APPEND_CHILD)
                       .arg(platform::utf8_path(app_data).value_or(std::string()))
                       .arg(testing::reference_snapshot_path())
                       .env("VK_TEST_ROOT_KEY", key.view())
                       .start();
    if (started) child_.emplace(std::move(*started));
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ~ChildRun() {
    if (child_ && !ended_) {
      (void)child_->handle.kill();
      (void)wait_for_end(Clock::now() + std::chrono::seconds(30));
    }
  }

  [[nodiscard]] bool spawned() const { return child_.has_value(); }

  // Takes in what the child writes until `done()` holds; false when its
  // output ends first, or after `limit`, which only a hang reaches.
  template <class Done>
  bool read_until(Done done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      if (!take_next(deadline)) return false;
    }
    return true;
  }

  // Takes in what the child writes for `pause`; false when its output ends.
  bool read_for(Clock::duration pause) {
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) {
      if (!take_next(until)) return false;
    }
    return true;
  }

  // Kills the child, then takes in whatever it had written before it died.
  void kill_and_drain() {
    (void)child_->handle.kill();
    const auto status = wait_for_end(Clock::now() + std::chrono::seconds(120));
#ifdef _WIN32
    killed_by_us_ = status && status->code == platform::kKilledExitCode;
#else
    killed_by_us_ = status && status->signal == SIGKILL;
#endif
  }

  [[nodiscard]] bool ready() const { return ready_; }
  // Checkpoints the child has started.
  [[nodiscard]] std::size_t checkpoints() const { return checkpoints_; }
  [[nodiscard]] bool killed_by_us() const { return killed_by_us_; }
  [[nodiscard]] const std::map<std::int64_t, Answered>& answered() const { return answered_; }
  // From "ready" to the first answer, and between answers.
  [[nodiscard]] const std::vector<Clock::duration>& intervals() const { return intervals_; }
  // How long each checkpoint took.
  [[nodiscard]] const std::vector<Clock::duration>& checkpoint_times() const {
    return checkpoint_times_;
  }

 private:
  // Takes in the child's next event, waiting until `until`; false once the
  // child has ended (its output with it), true otherwise, time up included.
  bool take_next(Clock::time_point until) {
    if (ended_) return false;
    auto event = child_->events->next_until(until);
    if (!event) return true;
    if (!*event) {
      ended_ = true;
      return false;
    }
    if (const auto* line = std::get_if<platform::StdoutLine>(&**event)) {
      take_line(line->bytes);
    } else if (const auto* terminated = std::get_if<platform::ChildTerminated>(&**event)) {
      ended_ = true;
      status_ = terminated->status;
      return false;
    }
    return true;
  }

  // Takes in every line until the child has ended: how it ended, or none
  // when it did not end by `deadline`.
  std::optional<platform::ExitStatus> wait_for_end(Clock::time_point deadline) {
    while (!ended_ && Clock::now() < deadline) (void)take_next(deadline);
    return status_;
  }

  // Only whole lines count: a line cut short by the kill was not answered.
  // On Windows the child's standard output is in text mode, and its lines end
  // in "\r\n".
  void take_line(std::string line) {
    const auto now = Clock::now();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "ready") {
      ready_ = true;
      last_line_ = now;
      return;
    }
    if (line == "checkpoint") {
      ++checkpoints_;
      checkpoint_started_ = now;
      return;
    }
    if (line == "checkpointed") {
      checkpoint_times_.push_back(now - checkpoint_started_);
      return;
    }
    std::istringstream in(line);
    std::string word;
    std::int64_t number = 0;
    Answered answer;
    std::string end;
    if (in >> word >> number >> answer.id >> answer.hash >> end && word == "appended" &&
        end == ".") {
      answered_[number] = answer;
      intervals_.push_back(now - last_line_);
      last_line_ = now;
    }
  }

  std::optional<platform::StartedChild> child_;
  bool ended_ = false;
  std::optional<platform::ExitStatus> status_;
  bool ready_ = false;
  std::size_t checkpoints_ = 0;
  bool killed_by_us_ = false;
  std::map<std::int64_t, Answered> answered_;
  Clock::time_point last_line_;
  Clock::time_point checkpoint_started_;
  std::vector<Clock::duration> intervals_;
  std::vector<Clock::duration> checkpoint_times_;
};

// How long something takes on this machine, as the runs so far have seen it.
class MeanTime {
 public:
  void add(const std::vector<Clock::duration>& intervals) {
    seen_.insert(seen_.end(), intervals.begin(), intervals.end());
  }
  // The mean, which counts long appends (those that checkpoint the journal)
  // by their share of the time; `guess` until the first one is seen.
  [[nodiscard]] Clock::duration estimate(
      Clock::duration guess = std::chrono::milliseconds(20)) const {
    if (seen_.empty()) return guess;
    Clock::duration total{};
    for (const auto interval : seen_) total += interval;
    return total / static_cast<Clock::rep>(seen_.size());
  }

 private:
  std::vector<Clock::duration> seen_;
};

class RevisionCrash : public SpatialCommandTest {};

// Each run lets the child answer k appends (k random, 0 included) and kills
// it at a random point within the next two appends, or lets it start its next
// checkpoint and kills it at a random point of that; both timed as this
// machine has shown them, so the kill falls in the middle of the work however
// fast or slow the machine is.
TEST_F(RevisionCrash, KilledAppendsLeaveAnIntactChainWithEveryAnsweredRevision) {
  unlock();
  seed_project(testing::kOwnerId, testing::kProjectId);
  lock();
  auto root_key = credentials_->read(kRootKeyService, kRootKeyAccount);
  ASSERT_TRUE(root_key && *root_key);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::bernoulli_distribution into_checkpoint(0.6);
  std::uniform_int_distribution<std::size_t> answers_before_kill(0, 3);
  std::uniform_real_distribution<double> appends_after(0.0, 2.0);
  // Some kills fall after the checkpoint, so that its length gets measured.
  std::uniform_real_distribution<double> checkpoint_point(0.0, 1.2);
  // Bounds that only a hung child reaches.
  constexpr auto kHang = std::chrono::seconds(120);

  std::map<std::int64_t, Answered> answered;
  MeanTime append_time;
  MeanTime checkpoint_time;
  constexpr int kRuns = 24;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The first run always sees an answer, so that answered appends exist.
    const bool checkpoints = run > 0 && into_checkpoint(random);
    ChildRun child(dir_.path(), (*root_key)->span());
    ASSERT_TRUE(child.spawned());
    ASSERT_TRUE(child.read_until([&] { return child.ready(); }, kHang))
        << "the child ended or hung before it was ready";
    Clock::duration pause{};
    if (checkpoints) {
      ASSERT_TRUE(child.read_until([&] { return child.checkpoints() > 0; }, kHang))
          << "the child ended or hung before its next checkpoint";
      pause = std::chrono::duration_cast<Clock::duration>(
          checkpoint_time.estimate(append_time.estimate()) * checkpoint_point(random));
    } else {
      const std::size_t k = run == 0 ? 1 : answers_before_kill(random);
      ASSERT_TRUE(child.read_until([&] { return child.answered().size() >= k; }, kHang))
          << "the child ended or hung before answering " << k << " appends";
      pause = std::chrono::duration_cast<Clock::duration>(append_time.estimate() *
                                                          appends_after(random));
    }
    ASSERT_TRUE(child.read_for(pause)) << "the child ended on its own";
    child.kill_and_drain();
    EXPECT_TRUE(child.killed_by_us());
    append_time.add(child.intervals());
    checkpoint_time.add(child.checkpoint_times());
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
