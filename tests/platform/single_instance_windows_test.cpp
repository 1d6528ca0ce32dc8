// Single instance on Windows: a named mutex and a named pipe, driven by later
// starts in processes of their own (single_instance_child.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/single_instance.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"
#include "support/child_exit.hpp"
#include "support/launch_requests.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vk::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::Told;

constexpr const char* kIdentifier = "com.velkor.orvane.test";
// Only a hang exceeds this.
constexpr auto kGenerous = 120s;

// The exit code of a child, or none when its stream ended without one.
std::optional<int> exit_code(ChildEventStream& events) {
  const auto status = vk::testing::exit_status(events, kGenerous);
  return status ? status->code : std::nullopt;
}

// The first line a child wrote (without the text mode's carriage return), or
// "" when it wrote none in time.
std::string first_line(StartedChild& child) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (;;) {
    auto next = child.events->next_until(deadline);
    if (!next || !next->has_value()) return "";
    if (auto* out = std::get_if<StdoutLine>(&**next)) {
      std::string line = out->bytes;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

// A peer that connects to the primary's pipe and then says nothing. It
// waits (bounded only against a hang) for an instance of the pipe to be free.
windows::UniqueHandle connect_silently(const std::wstring& pipe_name) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (;;) {
    windows::UniqueHandle pipe(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe || std::chrono::steady_clock::now() >= deadline) return pipe;
    if (GetLastError() == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipe_name.c_str(), 1000);
    } else {
      Sleep(10);
    }
  }
}

// `count` peers connected to the pipe that never say anything; fewer when a
// connection failed.
std::vector<windows::UniqueHandle> connect_silent_peers(const std::wstring& pipe_name, int count) {
  std::vector<windows::UniqueHandle> peers;
  for (int i = 0; i < count; ++i) {
    auto peer = connect_silently(pipe_name);
    if (!peer) break;
    peers.push_back(std::move(peer));
  }
  return peers;
}

// What `peer` has been told, without waiting.
Told told_now(HANDLE peer) {
  DWORD available = 0;
  if (!PeekNamedPipe(peer, nullptr, 0, nullptr, &available, nullptr)) return Told::Refused;
  if (available == 0) return Told::Nothing;
  std::uint8_t answer = 0;
  DWORD read = 0;
  return ReadFile(peer, &answer, 1, &read, nullptr) && read == 1 && answer == 'K' ? Told::Taken
                                                                                  : Told::Refused;
}

// What `peer` is told, waiting for it (bounded only against a hang).
Told told(HANDLE peer) {
  const vk::testing::HangGuard guard("a peer's wait for its answer", kGenerous);
  std::uint8_t answer = 0;
  DWORD read = 0;
  return ReadFile(peer, &answer, 1, &read, nullptr) && read == 1 && answer == 'K' ? Told::Taken
                                                                                  : Told::Refused;
}

class SingleInstanceWindowsTest : public ::testing::Test {
 protected:
  SingleInstanceConfig config() const {
    return {.identifier = kIdentifier, .runtime_folder = runtime_.path()};
  }
  InstanceClaim claim(const LaunchRequest& launch = {}) {
    return claim_single_instance(config(), launch, requests_.callback());
  }
  StartedChild child(const std::string& mode, const std::vector<std::string>& args = {},
                     const std::optional<std::filesystem::path>& folder = std::nullopt) {
    ChildCommand command(VK_SINGLE_INSTANCE_CHILD);
    command.arg(runtime_.path().string()).arg(kIdentifier).arg(mode);
    for (const auto& argument : args) command.arg(argument);
    if (folder) command.current_dir(*folder);
    auto started = command.start();
    if (!started) {
      ADD_FAILURE() << started.error().message();
      std::abort();
    }
    return std::move(*started);
  }

  std::wstring pipe_name() const {
    return windows::widen(detail::instance_channel_name(config()).value_or("")).value_or(L"");
  }

  // A primary that waits on its peers for as long as they take, and a peer
  // that has sent the first bytes of a request and then stalls; the peer
  // is empty when it could not connect or write.
  struct StalledPeer {
    InstanceClaim primary;
    windows::UniqueHandle peer;
    std::vector<std::uint8_t> message;  // the whole request the peer began
  };
  StalledPeer primary_with_stalled_peer() {
    auto patient = config();
    patient.handover_timeout = std::chrono::hours(1);
    StalledPeer stalled{claim_single_instance(patient, {}, requests_.callback()),
                        {},
                        encode_launch_request({.working_folder = "C:\\"})};
    if (stalled.primary.role != InstanceRole::Primary) return stalled;
    stalled.peer = connect_silently(pipe_name());
    DWORD written = 0;
    if (stalled.peer &&
        !WriteFile(stalled.peer.get(), stalled.message.data(), 3, &written, nullptr))
      stalled.peer = {};
    return stalled;
  }

  // A peer that has sent a whole request, as a later start does, and waits
  // for the answer; empty when it could not connect or write.
  windows::UniqueHandle send_whole_request(const LaunchRequest& request) const {
    auto peer = connect_silently(pipe_name());
    const auto message = encode_launch_request(request);
    DWORD written = 0;
    if (peer && (!WriteFile(peer.get(), message.data(), static_cast<DWORD>(message.size()),
                            &written, nullptr) ||
                 written != message.size()))
      peer = {};
    return peer;
  }

  TempDir runtime_;
  testing::LaunchRequests requests_{kGenerous};
};

TEST_F(SingleInstanceWindowsTest, ALaterStartHandsOverAndThePrimaryHearsItExactlyOnce) {
  auto primary = claim({.working_folder = "C:\\first", .arguments = {"ignored"}});
  ASSERT_EQ(primary.role, InstanceRole::Primary);

  TempDir folder;
  auto later = child("hand-over", {"vk://open?chart=7", "", "two words"}, folder.path());
  EXPECT_EQ(exit_code(*later.events), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  const auto seen = requests_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::filesystem::equivalent(seen[0].working_folder, folder.path()));
  EXPECT_EQ(seen[0].arguments, (std::vector<std::string>{"vk://open?chart=7", "", "two words"}));

  // The listener goes on: a second later start, in this process.
  auto second = claim({.working_folder = "C:\\second", .arguments = {"again"}});
  EXPECT_EQ(second.role, InstanceRole::HandedOver);
  ASSERT_TRUE(requests_.wait_for(2));
  EXPECT_EQ(requests_.seen()[1], (LaunchRequest{"C:\\second", {"again"}}));
}

TEST_F(SingleInstanceWindowsTest, AnEndedOrKilledPrimaryLeavesNoClaimBehind) {
  {
    auto primary = claim();
    ASSERT_EQ(primary.role, InstanceRole::Primary);
  }
  auto again = claim();
  EXPECT_EQ(again.role, InstanceRole::Primary);
  again.primary.reset();

  auto other = child("primary");
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (line.empty()) {
    auto next = other.events->next_until(deadline);
    ASSERT_TRUE(next && next->has_value());
    if (auto* out = std::get_if<StdoutLine>(&**next)) line = out->bytes;
  }
  // Written in text mode.
  EXPECT_EQ(line, "primary\r");
  ASSERT_TRUE(other.handle.kill().has_value());
  ASSERT_TRUE(exit_code(*other.events).has_value());
  EXPECT_EQ(claim().role, InstanceRole::Primary);
}

// A primary that keeps its claim until its process ends (as a program does
// at the end of its exit) takes no later start, yet none runs beside it:
// the next becomes the primary only once that process has gone.
TEST_F(SingleInstanceWindowsTest, AClaimKeptUntilTheProcessEndsIsFreeOnlyOnceItHasGone) {
  auto kept = child("keep");
  ASSERT_EQ(first_line(kept), "kept");
  auto brief = config();
  brief.claim_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(claim_single_instance(brief, {}, requests_.callback()).role, InstanceRole::Unanswered);

  ASSERT_TRUE(kept.handle.kill().has_value());
  ASSERT_TRUE(exit_code(*kept.events).has_value());
  EXPECT_EQ(claim().role, InstanceRole::Primary);
  EXPECT_TRUE(requests_.seen().empty());
}

TEST_F(SingleInstanceWindowsTest, AnInvalidIdentifierStartsAlone) {
  for (const std::string identifier : {"", ".", "..", "a/b", "a\\b", "a:b"}) {
    SingleInstanceConfig bad{.identifier = identifier, .runtime_folder = runtime_.path()};
    EXPECT_EQ(claim_single_instance(bad, {}, requests_.callback()).role, InstanceRole::Alone)
        << identifier;
  }
}

// Twenty later starts that connect and then say nothing: the next real one
// is still served at once, though the primary would wait an hour for each.
TEST_F(SingleInstanceWindowsTest, SilentPeersDelayNoLaterStart) {
  auto patient = config();
  patient.handover_timeout = std::chrono::hours(1);
  auto first = claim_single_instance(patient, {}, requests_.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  const auto silent = connect_silent_peers(pipe_name(), 20);
  ASSERT_EQ(silent.size(), 20u);
  auto later = child("hand-over", {"served"});
  EXPECT_EQ(exit_code(*later.events), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  EXPECT_EQ(requests_.seen()[0].arguments, std::vector<std::string>{"served"});
}

// A start that finds the claim held never runs beside its holder: with
// every instance of the primary's pipe taken by a silent peer (63 at most),
// it keeps trying to hand over and gives up (without running) only after
// the claim timeout; it becomes the primary once the holder lets go, from
// another thread than the one that claimed.
TEST_F(SingleInstanceWindowsTest, WhileTheClaimIsHeldALaterStartNeverRunsAlone) {
  auto stalled = config();
  stalled.handover_timeout = std::chrono::hours(1);
  auto first = claim_single_instance(stalled, {}, requests_.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  auto silent = connect_silent_peers(pipe_name(), MAXIMUM_WAIT_OBJECTS - 1);
  ASSERT_EQ(silent.size(), std::size_t{MAXIMUM_WAIT_OBJECTS - 1});
  auto impatient = config();
  impatient.claim_timeout = 200ms;
  EXPECT_EQ(claim_single_instance(impatient, {}, requests_.callback()).role,
            InstanceRole::Unanswered);

  // Let go while the next start is still trying; the silent peers hold
  // their ends of the old pipe a moment longer.
  auto patient = config();
  patient.claim_timeout = std::chrono::minutes(10);
  std::thread release([&first, &silent] {
    std::this_thread::sleep_for(300ms);
    first.primary.reset();
    std::this_thread::sleep_for(100ms);
    silent.clear();
  });
  auto next = claim_single_instance(patient, {}, requests_.callback());
  vk::testing::join_within(release, "the release thread");
  EXPECT_EQ(next.role, InstanceRole::Primary);
  EXPECT_TRUE(requests_.seen().empty());
}

// Fifty pairs of starts at the same moment, each pair on a claim of its
// own: one of each pair is the primary and the other hands over to it.
TEST_F(SingleInstanceWindowsTest, TwoStartsAtOnceGiveOnePrimary) {
  for (int round = 0; round < 50; ++round) {
    const std::string identifier = std::string(kIdentifier) + "." + std::to_string(round);
    auto start = [&] {
      ChildCommand command(VK_SINGLE_INSTANCE_CHILD);
      command.arg(runtime_.path().string()).arg(identifier).arg("primary");
      return command.start();
    };
    auto a = start();
    auto b = start();
    ASSERT_TRUE(a && b);
    std::vector<std::string> said = {first_line(*a), first_line(*b)};
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, (std::vector<std::string>{"handed over", "primary"})) << "round " << round;
    for (auto* one : {&*a, &*b}) {
      (void)one->handle.kill();
      (void)exit_code(*one->events);
    }
  }
}

// More arguments than the channel carries, by count or by size: the later
// start sends what fits and still hands over. The count comes from a start
// of its own; the size only from this process, as a command line holds at
// most 32,767 characters.
TEST_F(SingleInstanceWindowsTest, AnOverLongArgumentListIsCutToWhatTheChannelCarries) {
  auto first = claim();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  std::vector<std::string> many;
  for (std::size_t i = 0; i < kMaxLaunchArguments + 10; ++i) many.push_back(std::to_string(i));
  auto later = child("hand-over", many);
  EXPECT_EQ(exit_code(*later.events), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  EXPECT_EQ(requests_.seen()[0].arguments,
            std::vector<std::string>(many.begin(), many.begin() + kMaxLaunchArguments));

  // Twelve arguments of just under 128 KiB: about 1.5 MiB.
  std::vector<std::string> large;
  for (char c = 'a'; c < 'a' + 12; ++c) large.emplace_back(128 * 1024 - 1, c);
  EXPECT_EQ(claim({.working_folder = "C:\\large", .arguments = large}).role,
            InstanceRole::HandedOver);
  ASSERT_TRUE(requests_.wait_for(2));
  testing::expect_cut_to_a_leading_part(requests_.seen()[1], large);
}

// A primary that refuses requests (at once, as the asking of its exit makes
// it, or closing its channel and waiting for its listener) keeps its claim:
// a request that was still arriving is refused rather than taken, no
// instance of the pipe is left, a later start that finds the claim held
// hands over to no one, and once the claim is let go the next start becomes
// the primary.
TEST_F(SingleInstanceWindowsTest, ARefusingPrimaryTakesNoRequestAndTheNextStartFollowsTheClaim) {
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
    // The rest of the request goes nowhere, and no answer comes.
    DWORD written = 0;
    WriteFile(peer.get(), message.data() + 3, static_cast<DWORD>(message.size() - 3), &written,
              nullptr);
    std::uint8_t answer = 0;
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(peer.get(), &answer, 1, &read, nullptr) && read == 1);
    const auto pipe_gone = [this] {
      const windows::UniqueHandle again(CreateFileW(pipe_name().c_str(),
                                                    GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    OPEN_EXISTING, 0, nullptr));
      return !again;
    };
    if (wait_for_listener) {
      EXPECT_TRUE(pipe_gone());
    } else {
      EXPECT_TRUE(testing::wait_until(pipe_gone));
    }
    auto impatient = config();
    impatient.claim_timeout = 200ms;
    EXPECT_EQ(claim_single_instance(impatient, {}, requests_.callback()).role,
              InstanceRole::Unanswered);

    // A start in a process of its own, still trying when the claim goes.
    auto later = child("hand-over");
    std::this_thread::sleep_for(300ms);
    first.primary.reset();
    EXPECT_EQ(exit_code(*later.events), 4);  // became the primary
    EXPECT_TRUE(requests_.seen().empty());
  }
}

// A sender whose request came whole waits, answered nothing, until the
// primary's hearer decides: taken, it is told so; refused in any way, its
// pipe breaks without an answer (and it tries again), and the request can
// no longer be taken. A sender that hangs up while it waits is seen to go.
TEST_F(SingleInstanceWindowsTest, ASenderIsToldItsStartWasTakenOnlyOnceTheHearerTookIt) {
  testing::expect_a_sender_told_taken_only_once_the_hearer_took_it(
      config(), "C:\\later", kGenerous,
      [&](const LaunchRequest& request) { return send_whole_request(request); },
      [](const windows::UniqueHandle& peer) { return told_now(peer.get()); },
      [](const windows::UniqueHandle& peer) { return told(peer.get()); });
}

// A start waiting for the primary's hearer when the primary refuses requests
// (as the asking of its exit makes it) is refused, tries again while the
// claim is held, and becomes the primary once the claim is let go.
TEST_F(SingleInstanceWindowsTest, AStartWaitingWhenRequestsAreRefusedBecomesTheNextPrimary) {
  testing::LaunchRequests held(kGenerous, testing::LaunchRequests::Taking::Held);
  auto first = claim_single_instance(config(), {}, held.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  auto later = child("hand-over", {"waiting"});
  ASSERT_TRUE(held.wait_for(1));
  first.primary->refuse_requests();
  EXPECT_FALSE(held.waiting(0));
  EXPECT_FALSE(held.take(0));
  first.primary.reset();
  EXPECT_EQ(exit_code(*later.events), 4);  // became the primary
}

// A request its hearer does not take within the deadline is refused: the
// sender tries again, and is handed over once a request of its is taken in
// time. A request taken after its deadline is not answered.
TEST_F(SingleInstanceWindowsTest, ARequestNotTakenByItsDeadlineIsRefusedAndSentAgain) {
  testing::LaunchRequests held(kGenerous, testing::LaunchRequests::Taking::Held);
  auto brief = config();
  brief.handover_timeout = 300ms;
  auto first = claim_single_instance(brief, {}, held.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  auto later = child("hand-over", {"again"});
  ASSERT_TRUE(held.wait_for(2));
  EXPECT_FALSE(held.waiting(0));
  EXPECT_FALSE(held.take(0));
  // Each try waits 300 ms at most, however slow the machine: take the
  // latest until one is taken in time.
  EXPECT_TRUE(testing::wait_until([&] { return held.take(held.seen().size() - 1); }));
  EXPECT_EQ(exit_code(*later.events), 0);
  for (const auto& request : held.seen()) {
    EXPECT_EQ(request.arguments, std::vector<std::string>{"again"});
  }
}

// The 63 instances of the pipe hold the requests waiting to be taken as they
// hold those being read: with 63 waiting, no instance listens (a later
// start finds the pipe busy and tries again) until one of them is answered.
TEST_F(SingleInstanceWindowsTest, RequestsWaitingToBeTakenHoldTheirInstances) {
  constexpr std::size_t kInstances = MAXIMUM_WAIT_OBJECTS - 1;
  testing::LaunchRequests held(kGenerous, testing::LaunchRequests::Taking::Held);
  auto patient = config();
  patient.handover_timeout = std::chrono::hours(1);
  auto first = claim_single_instance(patient, {}, held.callback());
  ASSERT_EQ(first.role, InstanceRole::Primary);
  std::vector<windows::UniqueHandle> waiting;
  for (std::size_t i = 0; i < kInstances; ++i) {
    waiting.push_back(send_whole_request({.working_folder = "C:\\waiting-" + std::to_string(i)}));
    ASSERT_TRUE(waiting.back());
    ASSERT_TRUE(held.wait_for(i + 1));
  }
  // A listener that kept an instance for more would offer it at once; this
  // one never does while all wait, so the verdict does not hang on the
  // bound.
  EXPECT_FALSE(WaitNamedPipeW(pipe_name().c_str(), 500));

  auto later = child("hand-over", {"beyond"});
  ASSERT_TRUE(held.take(0));
  EXPECT_EQ(told(waiting[0].get()), Told::Taken);
  waiting[0] = {};  // as a later start does once it has its answer
  ASSERT_TRUE(held.wait_for(kInstances + 1));
  EXPECT_EQ(held.seen()[kInstances].arguments, std::vector<std::string>{"beyond"});
  ASSERT_TRUE(held.take(kInstances));
  EXPECT_EQ(exit_code(*later.events), 0);
}

TEST_F(SingleInstanceWindowsTest, EndingThePrimaryDoesNotWaitForASilentPeer) {
  auto [first, peer, message] = primary_with_stalled_peer();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(peer);
  first.primary.reset();  // returns although the request never ends
  EXPECT_TRUE(requests_.seen().empty());
}

}  // namespace
}  // namespace vk::platform
