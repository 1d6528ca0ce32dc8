#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"
#include "platform/unique_fd.hpp"
#include "support/launch_requests.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace vk::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::Told;

constexpr const char* kIdentifier = "com.velkor.orvane.test";

// A run of tests/platform/single_instance_child.cpp.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::filesystem::path& working_folder,
        bool capture_output = false) {
    std::vector<std::string> all = {VK_SINGLE_INSTANCE_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    if (capture_output) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (capture_output) {
      ::close(pipe_fds[1]);
      output_.reset(pipe_fds[0]);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    const vk::testing::HangGuard guard("a child of the single-instance test");
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill() { ::kill(pid_, SIGKILL); }

  // The first line the child wrote (bounded only against a hang).
  std::string first_line() {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
      pollfd fd{output_.get(), POLLIN, 0};
      if (::poll(&fd, 1, 60000) != 1 || ::read(output_.get(), &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceConfig config() const {
    return {.identifier = kIdentifier, .runtime_folder = runtime_.path()};
  }
  std::filesystem::path instance_folder() const { return runtime_ / kIdentifier; }
  std::filesystem::path socket_path() const { return instance_folder() / "instance.sock"; }

  // The primary's socket, for peers that speak to it by hand.
  sockaddr_un socket_address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path().string().copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
  }
  // A peer connected to the primary's socket by hand; none if it could not connect.
  UniqueFd connect_peer() const {
    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = socket_address();
    if (!peer ||
        ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return UniqueFd();
    return peer;
  }

  InstanceClaim claim(const LaunchRequest& launch = {}) {
    return claim_single_instance(config(), launch, requests_.callback());
  }

  // A peer that has sent a whole request, as a later start does, and waits
  // for the answer; empty when it could not connect or send.
  UniqueFd send_whole_request(const LaunchRequest& request) const {
    UniqueFd peer = connect_peer();
    const auto message = encode_launch_request(request);
    if (!peer || ::send(peer.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
                     static_cast<ssize_t>(message.size()))
      return UniqueFd();
    ::shutdown(peer.get(), SHUT_WR);
    return peer;
  }

  // A primary that waits on its peers for as long as they take, and a peer
  // that has sent the first bytes of a request and then stalls; the peer
  // is empty when it could not connect or send.
  struct StalledPeer {
    InstanceClaim primary;
    UniqueFd peer;
    std::vector<std::uint8_t> message;  // the whole request the peer began
  };
  StalledPeer primary_with_stalled_peer() {
    auto patient = config();
    patient.handover_timeout = std::chrono::hours(1);
    StalledPeer stalled{claim_single_instance(patient, {}, requests_.callback()),
                        {},
                        encode_launch_request({.working_folder = "/"})};
    if (stalled.primary.role != InstanceRole::Primary) return stalled;
    stalled.peer = connect_peer();
    if (stalled.peer && ::send(stalled.peer.get(), stalled.message.data(), 3, MSG_NOSIGNAL) != 3)
      stalled.peer = UniqueFd();
    return stalled;
  }

  // A later start in a process of its own, from `working_folder`.
  int hand_over_from(const std::filesystem::path& working_folder,
                     const std::vector<std::string>& args) {
    std::vector<std::string> all = {runtime_.path().string(), kIdentifier, "hand-over"};
    all.insert(all.end(), args.begin(), args.end());
    return Child(all, working_folder).wait();
  }

  TempDir runtime_;
  TempDir elsewhere_;
  testing::LaunchRequests requests_{60s};
};

// What `peer` has been told, without waiting.
Told told_now(int peer) {
  std::uint8_t answer = 0;
  const ssize_t got = ::recv(peer, &answer, 1, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Told::Nothing;
  return got == 1 && answer == 'K' ? Told::Taken : Told::Refused;
}

// What `peer` is told, waiting for it (bounded only against a hang).
Told told(int peer) {
  pollfd fd{peer, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(vk::testing::kHangBound.count())) != 1) return Told::Nothing;
  return told_now(peer);
}

// The bytes `peer` sent that the other end has not read yet.
int unread_by_the_primary(int peer) {
  int unread = -1;
  ::ioctl(peer, SIOCOUTQ, &unread);
  return unread;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST_F(SingleInstanceTest, ALaterStartHandsOverAndThePrimaryHearsItExactlyOnce) {
  auto first = claim();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  EXPECT_EQ(mode_of(instance_folder()), 0700U);
  EXPECT_EQ(mode_of(socket_path()), 0600U);

  const std::vector<std::string> args = {"--open", "two words", "Ärger", ""};
  EXPECT_EQ(hand_over_from(elsewhere_.path(), args), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  first.primary.reset();
  const auto seen = requests_.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].working_folder, std::filesystem::canonical(elsewhere_.path()).string());
  EXPECT_EQ(seen[0].arguments, args);

  // The primary's end removes its socket and frees the claim.
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  auto next = claim();
  EXPECT_EQ(next.role, InstanceRole::Primary);
}

TEST_F(SingleInstanceTest, AnotherUsersConnectionIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = claim();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  // Only for this test: let uid 65534 reach the socket at all, so that the
  // primary's own check is what stops it.
  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(instance_folder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);

  const auto message = encode_launch_request({.working_folder = "/", .arguments = {"nobody"}});
  const sockaddr_un address = socket_address();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      _exit(2);
    [[maybe_unused]] ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    _exit(::read(fd, &answer, 1) == 1 ? 1 : 0);
  }
  int status = 0;
  {
    const vk::testing::HangGuard guard("the child of another user");
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken, 2: could not connect, 3: could not switch user";

  // The listener goes on serving this user.
  EXPECT_EQ(hand_over_from(elsewhere_.path(), {"mine"}), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  first.primary.reset();
  const auto seen = requests_.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].arguments, std::vector<std::string>{"mine"});
}

TEST_F(SingleInstanceTest, TheSocketOfAKilledPrimaryDoesNotStopTheNextStart) {
  Child killed({runtime_.path().string(), kIdentifier, "primary"}, elsewhere_.path(), true);
  ASSERT_EQ(killed.first_line(), "primary\n");
  killed.kill();
  killed.wait();
  ASSERT_TRUE(std::filesystem::exists(socket_path()));

  auto next = claim();
  ASSERT_EQ(next.role, InstanceRole::Primary);
  EXPECT_EQ(hand_over_from(elsewhere_.path(), {"after"}), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  EXPECT_EQ(requests_.seen()[0].arguments, std::vector<std::string>{"after"});
}

TEST_F(SingleInstanceTest, WithoutAUsableFolderOrChannelTheStartGoesOnAlone) {
  for (const char* identifier : {"", ".", "..", "a/b", "../x", "with space"}) {
    auto config_for = config();
    config_for.identifier = identifier;
    EXPECT_EQ(claim_single_instance(config_for, {}, {}).role, InstanceRole::Alone) << identifier;
  }
  auto relative = config();
  relative.runtime_folder = "relative/folder";
  EXPECT_EQ(claim_single_instance(relative, {}, {}).role, InstanceRole::Alone);
  auto missing = config();
  missing.runtime_folder = runtime_ / "absent" / "deeper";
  EXPECT_EQ(claim_single_instance(missing, {}, {}).role, InstanceRole::Alone);

  // The instance folder as a link to another folder.
  std::filesystem::create_directory(elsewhere_ / "target");
  std::filesystem::create_directory_symlink(elsewhere_ / "target", instance_folder());
  EXPECT_EQ(claim().role, InstanceRole::Alone);
  std::filesystem::remove(instance_folder());
}

// A start that finds the claim held never runs beside its holder: it keeps
// trying to hand over, becomes the primary once the holder lets go, and
// gives up (without running) only after the claim timeout.
TEST_F(SingleInstanceTest, WhileTheClaimIsHeldALaterStartNeverRunsAlone) {
  std::filesystem::create_directory(instance_folder());
  UniqueFd held(
      ::open((instance_folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto patient = config();
  patient.claim_timeout = 200ms;
  EXPECT_EQ(claim_single_instance(patient, {}, requests_.callback()).role,
            InstanceRole::Unanswered);

  // Let go while the next start is still trying.
  patient.claim_timeout = std::chrono::minutes(10);
  std::thread release([&held] {
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  auto next = claim_single_instance(patient, {}, requests_.callback());
  vk::testing::join_within(release, "the release thread");
  EXPECT_EQ(next.role, InstanceRole::Primary);
  EXPECT_TRUE(requests_.seen().empty());
}

// A primary that keeps its claim until its process ends (as a program does
// at the end of its exit) takes no later start, yet none runs beside it:
// the next becomes the primary only once that process has gone.
TEST_F(SingleInstanceTest, AClaimKeptUntilTheProcessEndsIsFreeOnlyOnceItHasGone) {
  Child kept({runtime_.path().string(), kIdentifier, "keep"}, elsewhere_.path(), true);
  ASSERT_EQ(kept.first_line(), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  auto brief = config();
  brief.claim_timeout = 300ms;
  EXPECT_EQ(claim_single_instance(brief, {}, requests_.callback()).role, InstanceRole::Unanswered);

  kept.kill();
  EXPECT_EQ(kept.wait(), -1);
  EXPECT_EQ(claim().role, InstanceRole::Primary);
  EXPECT_TRUE(requests_.seen().empty());
}

// Twenty later starts that connect and then say nothing: the next real one
// is still served at once, though the primary would wait an hour for each.
TEST_F(SingleInstanceTest, SilentPeersDelayNoLaterStart) {
  auto patient = config();
  patient.handover_timeout = std::chrono::hours(1);
  auto first = claim_single_instance(patient, {}, requests_.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(connect_peer());
    ASSERT_TRUE(silent.back());
  }
  EXPECT_EQ(hand_over_from(elsewhere_.path(), {"served"}), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  EXPECT_EQ(requests_.seen()[0].arguments, std::vector<std::string>{"served"});
}

// Fifty pairs of starts at the same moment, each pair on a claim of its
// own: one of each pair is the primary and the other hands over to it.
TEST_F(SingleInstanceTest, TwoStartsAtOnceGiveOnePrimary) {
  for (int round = 0; round < 50; ++round) {
    const std::string identifier = std::string(kIdentifier) + "." + std::to_string(round);
    const std::vector<std::string> args = {runtime_.path().string(), identifier, "primary"};
    Child a(args, elsewhere_.path(), true);
    Child b(args, elsewhere_.path(), true);
    std::vector<std::string> said = {a.first_line(), b.first_line()};
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, (std::vector<std::string>{"handed over\n", "primary\n"})) << "round " << round;
  }
}

// More arguments than the channel carries, by count or by size: the later
// start sends what fits and still hands over.
TEST_F(SingleInstanceTest, AnOverLongArgumentListIsCutToWhatTheChannelCarries) {
  auto first = claim();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  std::vector<std::string> many;
  for (std::size_t i = 0; i < kMaxLaunchArguments + 10; ++i) many.push_back(std::to_string(i));
  EXPECT_EQ(hand_over_from(elsewhere_.path(), many), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  EXPECT_EQ(requests_.seen()[0].arguments,
            std::vector<std::string>(many.begin(), many.begin() + kMaxLaunchArguments));

  // Twelve arguments of just under 128 KiB (the most one argument of a
  // program may be): about 1.5 MiB.
  std::vector<std::string> large;
  for (char c = 'a'; c < 'a' + 12; ++c) large.emplace_back(128 * 1024 - 1, c);
  EXPECT_EQ(hand_over_from(elsewhere_.path(), large), 0);
  ASSERT_TRUE(requests_.wait_for(2));
  testing::expect_cut_to_a_leading_part(requests_.seen()[1], large);
}

// A primary that refuses requests (at once, as the asking of its exit makes
// it, or closing its channel and waiting for its listener) keeps its claim:
// a request that was still arriving is refused rather than taken, the socket
// goes, a later start that finds the claim held hands over to no one, and
// once the claim is let go the next start becomes the primary.
TEST_F(SingleInstanceTest, ARefusingPrimaryTakesNoRequestAndTheNextStartFollowsTheClaim) {
  for (const bool wait_for_listener : {false, true}) {
    SCOPED_TRACE(wait_for_listener ? "close_channel" : "refuse_requests");
    auto [first, peer, message] = primary_with_stalled_peer();
    ASSERT_EQ(first.role, InstanceRole::Primary);
    ASSERT_TRUE(peer);

    for (int twice = 0; twice < 2; ++twice) {
      if (wait_for_listener) {
        first.primary->close_channel();
      } else {
        first.primary->refuse_requests();
      }
    }
    // The rest of the request finds the connection closed, and no answer.
    ::send(peer.get(), message.data() + 3, message.size() - 3, MSG_NOSIGNAL);
    std::uint8_t answer = 0;
    EXPECT_LE(::recv(peer.get(), &answer, 1, 0), 0);
    if (wait_for_listener) {
      EXPECT_FALSE(std::filesystem::exists(socket_path()));
    } else {
      EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(socket_path()); }));
    }
    auto impatient = config();
    impatient.claim_timeout = 200ms;
    EXPECT_EQ(claim_single_instance(impatient, {}, requests_.callback()).role,
              InstanceRole::Unanswered);

    // A start in a process of its own, still trying when the claim goes.
    Child later({runtime_.path().string(), kIdentifier, "hand-over"}, elsewhere_.path());
    std::this_thread::sleep_for(300ms);
    first.primary.reset();
    EXPECT_EQ(later.wait(), 4);  // became the primary
    EXPECT_TRUE(requests_.seen().empty());
  }
}

// A sender whose request came whole waits, answered nothing, until the
// primary's hearer decides: taken, it is told so; refused in any way, its
// connection closes without an answer (and it tries again), and the request
// can no longer be taken.
TEST_F(SingleInstanceTest, ASenderIsToldItsStartWasTakenOnlyOnceTheHearerTookIt) {
  vk::testing::expect_a_sender_told_taken_only_once_the_hearer_took_it(
      config(), "/later", vk::testing::kHangBound,
      [&](const LaunchRequest& request) { return send_whole_request(request); },
      [](const UniqueFd& peer) { return told_now(peer.get()); },
      [](const UniqueFd& peer) { return told(peer.get()); });
}

// A start waiting for the primary's hearer when the primary refuses requests
// (as the asking of its exit makes it) is refused, tries again while the
// claim is held, and becomes the primary once the claim is let go.
TEST_F(SingleInstanceTest, AStartWaitingWhenRequestsAreRefusedBecomesTheNextPrimary) {
  testing::LaunchRequests held(60s, testing::LaunchRequests::Taking::Held);
  auto first = claim_single_instance(config(), {}, held.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  Child later({runtime_.path().string(), kIdentifier, "hand-over", "waiting"}, elsewhere_.path());
  ASSERT_TRUE(held.wait_for(1));
  first.primary->refuse_requests();
  EXPECT_FALSE(held.waiting(0));
  EXPECT_FALSE(held.take(0));
  first.primary.reset();
  EXPECT_EQ(later.wait(), 4);  // became the primary
}

// A request its hearer does not take within the deadline is refused: the
// sender tries again, and is handed over once a request of its is taken in
// time. A request taken after its deadline is not answered.
TEST_F(SingleInstanceTest, ARequestNotTakenByItsDeadlineIsRefusedAndSentAgain) {
  testing::LaunchRequests held(60s, testing::LaunchRequests::Taking::Held);
  auto brief = config();
  brief.handover_timeout = 300ms;
  auto first = claim_single_instance(brief, {}, held.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  Child later({runtime_.path().string(), kIdentifier, "hand-over", "again"}, elsewhere_.path());
  ASSERT_TRUE(held.wait_for(2));
  EXPECT_FALSE(held.waiting(0));
  EXPECT_FALSE(held.take(0));
  // Each try waits 300 ms at most, however slow the machine: take the
  // latest until one is taken in time.
  EXPECT_TRUE(vk::testing::wait_until([&] { return held.take(held.seen().size() - 1); }));
  EXPECT_EQ(later.wait(), 0);
  for (const auto& request : held.seen()) {
    EXPECT_EQ(request.arguments, std::vector<std::string>{"again"});
  }
}

// The 64 slots hold the requests being read and those waiting to be taken
// alike: with 63 waiting and one still arriving, a 65th request is not read
// until one of them is answered.
TEST_F(SingleInstanceTest, RequestsWaitingToBeTakenHoldTheirSlots) {
  constexpr std::size_t kSlots = 64;
  testing::LaunchRequests held(60s, testing::LaunchRequests::Taking::Held);
  auto patient = config();
  patient.handover_timeout = std::chrono::hours(1);
  auto first = claim_single_instance(patient, {}, held.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  std::vector<UniqueFd> waiting;
  for (std::size_t i = 0; i + 1 < kSlots; ++i) {
    waiting.push_back(send_whole_request({.working_folder = "/waiting-" + std::to_string(i)}));
    ASSERT_TRUE(waiting.back());
    ASSERT_TRUE(held.wait_for(i + 1));
  }
  UniqueFd arriving = connect_peer();
  ASSERT_TRUE(arriving);
  const auto begun = encode_launch_request({.working_folder = "/"});
  ASSERT_EQ(::send(arriving.get(), begun.data(), 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(vk::testing::wait_until([&] { return unread_by_the_primary(arriving.get()) == 0; }));

  UniqueFd beyond = send_whole_request({.working_folder = "/beyond"});
  ASSERT_TRUE(beyond);
  // One more byte of the arriving request, read, three times over: a
  // listener with a slot free would by then have accepted the 65th (in the
  // first round at the latest), read it (in the second) and handed it over
  // before the third was read.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::send(arriving.get(), begun.data() + 3 + round, 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(
        vk::testing::wait_until([&] { return unread_by_the_primary(arriving.get()) == 0; }));
  }
  EXPECT_EQ(held.seen().size(), kSlots - 1);
  EXPECT_EQ(told_now(beyond.get()), Told::Nothing);

  ASSERT_TRUE(held.take(0));
  EXPECT_EQ(told(waiting[0].get()), Told::Taken);
  ASSERT_TRUE(held.wait_for(kSlots));
  EXPECT_EQ(held.seen()[kSlots - 1].working_folder, "/beyond");
  ASSERT_TRUE(held.take(kSlots - 1));
  EXPECT_EQ(told(beyond.get()), Told::Taken);
}

TEST_F(SingleInstanceTest, EndingThePrimaryDoesNotWaitForASilentPeer) {
  auto [first, peer, message] = primary_with_stalled_peer();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(peer);
  first.primary.reset();  // returns although the request never ends
  EXPECT_TRUE(requests_.seen().empty());
}

}  // namespace
}  // namespace vk::platform
