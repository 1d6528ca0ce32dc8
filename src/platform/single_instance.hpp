#pragma once
// One running instance per user: the first start of the program becomes the
// primary and listens for later starts; a later start hands its working
// folder and arguments to it and ends. The claim and the channel are named
// after the identifier and open to the user alone; a primary that was killed
// leaves no claim behind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/unique_function.hpp"

namespace vk::platform {

// What a later start hands to the primary.
struct LaunchRequest {
  std::string working_folder{};
  std::vector<std::string> arguments{};

  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

struct SingleInstanceConfig {
  // Names the folder: letters, digits, ".", "-" and "_", not "." or "..".
  std::string identifier;
  // The folder the instance folder is made in; $XDG_RUNTIME_DIR when absent.
  std::optional<std::filesystem::path> runtime_folder;
  // A request's deadline at the primary, from its connection: to arrive
  // whole and be taken. A later start, in one attempt, waits this long for
  // its request to go out and as long again for the answer, so the
  // primary's deadline decides.
  std::chrono::milliseconds handover_timeout = std::chrono::seconds(5);
  // How long a later start goes on trying to hand over while the claim is
  // held, before it gives up (InstanceRole::Unanswered).
  std::chrono::milliseconds claim_timeout = std::chrono::seconds(60);
};

class SingleInstance;
struct InstanceClaim;

namespace detail {
class InstancePrimary;
class LaunchDesk;
struct LaunchTicket;
}  // namespace detail

// A later start's request that arrived whole at the primary and waits for it.
// Its sender is told the start was taken only through `take`; until then it
// waits, holding one of the listener's slots. The request is refused instead
// (its sender tries again, and becomes the primary once the claim is let go)
// when the primary refuses requests, when its deadline (the handover timeout
// from its connection) passes, when its sender hangs up, or when this is
// destroyed untaken. Move-only; any thread; nothing here blocks.
class PendingLaunch {
 public:
  PendingLaunch(PendingLaunch&&) noexcept;
  PendingLaunch& operator=(PendingLaunch&&) noexcept;
  PendingLaunch(const PendingLaunch&) = delete;
  PendingLaunch& operator=(const PendingLaunch&) = delete;
  // Refuses the request if it still waits.
  ~PendingLaunch();

  // What the later start handed over. Not after a move.
  [[nodiscard]] const LaunchRequest& request() const noexcept;
  // Neither taken nor refused yet. False after a move.
  [[nodiscard]] bool waiting() const noexcept;
  // Answers the sender that its start was taken, if the request still waits:
  // true then, and on every later call; false when it was refused first (and
  // nothing is sent). Once the primary refuses requests, never true again.
  bool take() noexcept;

 private:
  friend class detail::LaunchDesk;
  explicit PendingLaunch(std::shared_ptr<detail::LaunchTicket> ticket) noexcept;

  std::shared_ptr<detail::LaunchTicket> ticket_;
};

// The primary's claim. While it lives, a listener thread accepts later
// starts and serves many at once, each under the handover timeout, so a
// peer that connects and stalls delays no other; connections from any other
// user are closed unread. A start holds one of the listener's slots (64 on
// Linux, 63 on Windows) while its request arrives and while it waits to be
// taken; more wait their turn. Destroying it closes the channel (as
// `close_channel`) and then releases the claim, unless it was kept
// (`keep_claim_until_process_end`).
class SingleInstance {
 public:
  // Called on the listener thread, once per request that arrived whole while
  // requests are not refused. It must return promptly (hand the request to
  // the thread that takes it) and must not destroy the SingleInstance. A
  // primary given none refuses every request.
  using Callback = UniqueFunction<void(PendingLaunch)>;

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Refuses every request from now on, while the claim stays held, and
  // returns at once: every request not yet taken is refused (its sender
  // tries again, and becomes the primary once the claim is let go), no
  // PendingLaunch can be taken any more, and the listener closes the channel
  // at its next step. For a primary whose exit has been asked for, from
  // whichever thread asked. Idempotent; any thread, the listener's included.
  void refuse_requests() noexcept;

  // As refuse_requests, and waits until the listener has stopped: each start
  // taken before has been answered, every other refused. Never waits for a
  // PendingLaunch to be taken. Idempotent; any thread but the listener's, so
  // never from the callback.
  void close_channel();

  // As close_channel, and leaves the claim held until this process ends,
  // whatever becomes of this object: a later start keeps trying until then,
  // and becomes the primary only once this program has gone, with all it
  // still does on its way out. For a primary at the end of its exit.
  // Idempotent; as close_channel for threads.
  void keep_claim_until_process_end();

 private:
  explicit SingleInstance(std::unique_ptr<detail::InstancePrimary> primary);
  friend InstanceClaim claim_single_instance(const SingleInstanceConfig&, const LaunchRequest&,
                                             Callback);

  std::unique_ptr<detail::InstancePrimary> primary_;
};

enum class InstanceRole : std::uint8_t {
  // This process is the primary; `primary` holds the claim.
  Primary,
  // A primary runs and took this start's request (PendingLaunch::take): the
  // caller cleans up and exits with status 0.
  HandedOver,
  // Neither: no runtime folder or an unusable instance folder. The caller
  // starts normally, without a listener.
  Alone,
  // A primary holds the claim but took no request within the claim timeout.
  // The caller must not start beside it: it ends, with a failure.
  Unanswered,
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::Alone;
  std::unique_ptr<SingleInstance> primary;
};

// Becomes the primary, or hands `this_launch` to the one that runs. While
// the claim is held by another process, the hand-over is tried again until
// the primary takes it, or lets the claim go (this process is then the
// primary), or the claim timeout passes. Two starts at once always give one
// primary. Blocks at most about the claim timeout plus twice the handover
// timeout.
// Call it once per process, before any window exists.
[[nodiscard]] InstanceClaim claim_single_instance(const SingleInstanceConfig& config,
                                                  const LaunchRequest& this_launch,
                                                  SingleInstance::Callback on_later_launch);

// The request as it travels on the socket: "VKL1", then the number of texts
// (the working folder and each argument) and each text, as 32-bit
// little-endian lengths followed by the bytes. The encoder keeps within the
// limits below: it sends as many leading arguments as fit (at most
// kMaxLaunchArguments, the whole at most kMaxLaunchRequestSize bytes) and
// an empty working folder when even that alone would not fit.
inline constexpr std::size_t kMaxLaunchRequestSize = 1 << 20;
inline constexpr std::size_t kMaxLaunchArguments = 4096;
[[nodiscard]] std::vector<std::uint8_t> encode_launch_request(const LaunchRequest& request);
// The request, or none when the bytes are not exactly one well-formed request
// within the limits above.
[[nodiscard]] std::optional<LaunchRequest> decode_launch_request(
    std::span<const std::uint8_t> bytes);

namespace detail {
// Letters, digits, ".", "-" and "_", not empty, "." or "..".
[[nodiscard]] bool valid_instance_identifier(std::string_view identifier);
// Where later starts of `config` reach its primary: the socket's path on
// Linux, the pipe's name on Windows (UTF-8); none where the start would go
// on alone. May make the instance folder. For tests.
[[nodiscard]] std::optional<std::string> instance_channel_name(const SingleInstanceConfig& config);
// The whole length of the request `bytes` begins, once they hold enough of it
// to tell (more than kMaxLaunchRequestSize for one that can only be too
// long); none while more bytes are needed.
[[nodiscard]] std::optional<std::size_t> launch_request_length(std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace vk::platform
