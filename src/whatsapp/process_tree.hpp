#pragma once
// Ending the connector's owned process tree now, and the three ways that can
// fail besides a system error.
#include <chrono>
#include <cstdint>
#include <system_error>
#include <type_traits>

#include "common/expected.hpp"
#include "platform/owned_process_tree.hpp"

namespace vk::whatsapp {

// The tree's own failures. Their messages are fixed texts; the last two are
// equivalent to std::errc::timed_out.
enum class ProcessTreeErrc {
  // "owned process leader exited unsuccessfully"
  leader_exited_unsuccessfully = 1,
  // "owned process tree did not exit"
  did_not_exit,
  // "owned process tree state changed before termination"
  state_changed_before_termination,
};

[[nodiscard]] const std::error_category& process_tree_category() noexcept;
[[nodiscard]] std::error_code make_error_code(ProcessTreeErrc code) noexcept;

// How long a terminated tree may take to end, and how often it is polled
// meanwhile. The defaults are the bridge's; tests shorten or stretch them.
struct TerminationTiming {
  std::chrono::milliseconds deadline{1000};
  std::chrono::milliseconds poll_interval{10};
};

// What termination needs of a tree: a poll that never blocks and a kill that
// does not wait. OwnedProcessTree's in production; scripted ones in tests.
class ProcessTreeControl {
 public:
  virtual ~ProcessTreeControl() = default;
  virtual Expected<platform::OwnedProcessTreeStatus, std::error_code> try_wait() = 0;
  virtual Expected<bool, std::error_code> kill() = 0;
};

// Ends the tree now, without a grace period, and says whether it had to kill
// it: false when the tree had already ended with leader exit code 0; true when
// it was killed and ended within `timing.deadline` (the leader's code is then
// not examined). Errors: a poll's or the kill's own error;
// leader_exited_unsuccessfully when the tree ended by itself with another
// code; did_not_exit when a killed tree still runs at the deadline;
// state_changed_before_termination when the kill found nothing to kill yet
// the tree still runs. Never releases the tree. Blocks for at most about the
// deadline.
[[nodiscard]] Expected<bool, std::error_code> terminate_process_tree(
    ProcessTreeControl& tree, const TerminationTiming& timing = {});

[[nodiscard]] Expected<bool, std::error_code> terminate_owned_process_tree(
    platform::OwnedProcessTree& tree, const TerminationTiming& timing = {});

// Terminates the tree, then releases it, and answers the termination's result
// unchanged (callers on failure paths ignore it).
[[nodiscard]] Expected<bool, std::error_code> shutdown_owned_process_tree(
    platform::OwnedProcessTree tree, const TerminationTiming& timing = {});

}  // namespace vk::whatsapp

template <>
struct std::is_error_code_enum<vk::whatsapp::ProcessTreeErrc> : std::true_type {};
