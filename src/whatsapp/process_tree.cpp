/*
 * Ends an owned process tree by polling it, killing it and polling again until it has ended or a
 * deadline passes. The algorithm sees the tree only through ProcessTreeControl; the functions for
 * a platform tree wrap it in an adapter and pass it on. Failures of its own travel as
 * std::error_code in the category defined here, while errors from a poll or the kill are handed on
 * unchanged.
 */
#include "whatsapp/process_tree.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace vk::whatsapp {
namespace {

using Clock = std::chrono::steady_clock;

class ProcessTreeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "owned process tree"; }

  std::string message(int code) const override {
    switch (static_cast<ProcessTreeErrc>(code)) {
      case ProcessTreeErrc::leader_exited_unsuccessfully:
        return "owned process leader exited unsuccessfully";
      case ProcessTreeErrc::did_not_exit:
        return "owned process tree did not exit";
      case ProcessTreeErrc::state_changed_before_termination:
        return "owned process tree state changed before termination";
    }
    // Reached only for a value outside the enumeration, since an error_code can carry any integer.
    return "owned process tree error";
  }

  // Lets callers compare with std::errc::timed_out: the two listed codes match it, while any other
  // code matches only its own value in this category.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<ProcessTreeErrc>(code)) {
      case ProcessTreeErrc::did_not_exit:
      case ProcessTreeErrc::state_changed_before_termination:
        return std::errc::timed_out;
      default:
        return {code, *this};
    }
  }
};

// Borrows the tree by reference, so it must not outlive it; here it lives for a single
// terminate_owned_process_tree call.
class OwnedTreeControl final : public ProcessTreeControl {
 public:
  explicit OwnedTreeControl(platform::OwnedProcessTree& tree) : tree_(tree) {}
  Expected<platform::OwnedProcessTreeStatus, std::error_code> try_wait() override {
    return platform::try_wait_owned_process_tree(tree_);
  }
  Expected<bool, std::error_code> kill() override {
    return platform::kill_owned_process_tree(tree_);
  }

 private:
  platform::OwnedProcessTree& tree_;
};

// An ended tree by itself: fine only when its leader succeeded.
Expected<bool, std::error_code> judge_ended(const platform::OwnedProcessTreeStatus& status) {
  if (status.leader_exit_code == 0) return false;
  return unexpected(make_error_code(ProcessTreeErrc::leader_exited_unsuccessfully));
}

}  // namespace

const std::error_category& process_tree_category() noexcept {
  // Error categories are compared by address, so there must be exactly one object; a second would
  // make equal codes differ.
  static const ProcessTreeCategory category;
  return category;
}

std::error_code make_error_code(ProcessTreeErrc code) noexcept {
  return {static_cast<int>(code), process_tree_category()};
}

Expected<bool, std::error_code> terminate_process_tree(ProcessTreeControl& tree,
                                                       const TerminationTiming& timing) {
  auto status = tree.try_wait();
  if (!status) return unexpected(status.error());
  if (status->ended) return judge_ended(*status);

  auto killed = tree.kill();
  if (!killed) return unexpected(killed.error());
  // The tree may have ended between the first poll and the kill, so one more poll decides between
  // its own result and an error.
  if (!*killed) {
    status = tree.try_wait();
    if (!status) return unexpected(status.error());
    if (status->ended) return judge_ended(*status);
    return unexpected(make_error_code(ProcessTreeErrc::state_changed_before_termination));
  }

  const auto deadline = Clock::now() + timing.deadline;
  for (;;) {
    status = tree.try_wait();
    if (!status) return unexpected(status.error());
    // Tested before the deadline, so a tree that ended during the last sleep still counts, and
    // even a zero deadline gets one poll.
    if (status->ended) return true;
    const auto now = Clock::now();
    if (now >= deadline) return unexpected(make_error_code(ProcessTreeErrc::did_not_exit));
    // The sleep is cut to the time left: with a 10 ms interval and 4 ms to go it asks for 4 ms,
    // then polls once more.
    std::this_thread::sleep_for(std::min<Clock::duration>(timing.poll_interval, deadline - now));
  }
}

Expected<bool, std::error_code> terminate_owned_process_tree(platform::OwnedProcessTree& tree,
                                                             const TerminationTiming& timing) {
  OwnedTreeControl control(tree);
  return terminate_process_tree(control, timing);
}

Expected<bool, std::error_code> shutdown_owned_process_tree(platform::OwnedProcessTree tree,
                                                            const TerminationTiming& timing) {
  auto result = terminate_owned_process_tree(tree, timing);
  // Runs whether or not the termination succeeded.
  tree.release();
  return result;
}

}  // namespace vk::whatsapp
