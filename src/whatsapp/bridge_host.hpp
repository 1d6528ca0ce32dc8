#pragma once
// The bridge's one door to the application framework and the operating
// system. The application implements it over its framework handle; tests
// implement it over temporary folders (and, where they need to, fault
// injection, a settable clock and shortened timings). The bridge reaches
// nothing of the framework except through it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/owned_process_tree.hpp"

namespace vk::whatsapp {

// How long the bridge waits for each thing. The defaults are the bridge's
// own; tests shorten them. Every wait measures real (monotonic) time, so a
// shortened value is a real, shorter wait.
struct BridgeTimings {
  // From the reset of a new generation until its spawn is committed.
  std::chrono::milliseconds startup{30'000};
  // From the spawn commit until the HELLO event has been delivered.
  std::chrono::milliseconds hello{8'000};
  // One line written to the connector's standard input.
  std::chrono::milliseconds write{2'000};
  // Between two polls of a process tree; no lock is held meanwhile.
  std::chrono::milliseconds poll_interval{10};
  // From a tree seen ended until its output reader must have finished.
  std::chrono::milliseconds exit_grace{2'000};
  // From a tree's termination until it must be seen ended.
  std::chrono::milliseconds kill_grace{1'000};
  // The most `kill_connector_tree` spends ending a tree before it lets the
  // release of the tree (which ends every process in it) finish the job.
  std::chrono::milliseconds kill_bound{5'000};
  // The exit wait of the shutdown and erase commands.
  std::chrono::milliseconds stop_wait{5'000};
  // The exit handler: the wait for a spawn in progress, then for the exit.
  std::chrono::milliseconds exit_spawn_wait{10'000};
  std::chrono::milliseconds exit_stop_wait{3'000};
};

// The wall clock in whole milliseconds since the Unix epoch. A time before
// 1970, or past 2^53 - 1 ms, reads as 2^53 - 1. Never fails; thread-safe.
[[nodiscard]] std::uint64_t system_unix_time_ms() noexcept;

// What became of an event handed to a window.
enum class EmitOutcome : std::uint8_t {
  Queued,    // accepted for delivery; the page has not necessarily seen it
  NoWindow,  // no window of that label exists now; nothing was queued
  Failed,    // the framework refused it (the application has ended)
};

// Whether an emission wakes the thread that delivers events at once.
enum class EmitWake : std::uint8_t {
  Now,    // at once, also for the events emitted before with Later
  Later,  // with the emitter's next emission with Now, or `wake_for_emissions`
};

// The points of a connector start at which a test may act (hold the start,
// change the bridge) through `BridgeHost::start_step_reached`.
enum class StartStep : std::uint8_t {
  RuntimeVerified,  // the installed runtime passed its check; no lock held
  ProcessCreated,   // the tree is up, its pipes taken; the commit is next
};

// The connector program's file name; it is installed beside the executable.
inline constexpr std::string_view kConnectorProgramFileName = "vk-whatsapp-connector";

// The program `name` beside the running executable (on Windows with ".exe"
// appended); none when the executable's path cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> program_beside_executable(std::string_view name);

// Implementations must be callable from any thread at any time and must not
// wait for the main thread.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;

  // The folder of installed resources beside the executable, as the
  // framework's path resolver gives it; none when it cannot give it.
  [[nodiscard]] virtual std::optional<std::filesystem::path> resource_folder() const = 0;

  // The application-data folder (the user's roaming application data joined
  // with the application identifier), as the resolver gives it; it need not
  // exist yet. None when it cannot be resolved.
  [[nodiscard]] virtual std::optional<std::filesystem::path> app_data_folder() const = 0;

  // The bridge's wall clock (QR expiry); `system_unix_time_ms` unless a test
  // sets its own.
  [[nodiscard]] virtual std::uint64_t unix_time_ms() const { return system_unix_time_ms(); }

  // Queues the event `event` with the JSON text `payload` for the window
  // labelled `label` only (never a broadcast: other windows may host remote
  // pages). Returns once queued; never waits for the page. With
  // `EmitWake::Later` the thread that delivers events may be left waiting:
  // for an emitter with more events at hand, which wakes it once for all of
  // them. The event keeps its place and its weight against the delivery
  // room; the emitter must emit with Now or call `wake_for_emissions` before
  // it waits for anything or stops emitting.
  [[nodiscard]] virtual EmitOutcome emit_to_window(std::string_view label, std::string_view event,
                                                   std::string payload, EmitWake wake) const = 0;
  // Wakes the thread that delivers events for those emitted with Later;
  // nothing when there are none. Never waits. By default nothing.
  virtual void wake_for_emissions() const {}

  // Waits at most `bound` until the events handed to windows and not yet
  // delivered are few enough for the reader to read more (waking the thread
  // that delivers them first). True when they are (or the host holds nothing
  // back); false at the bound. Called with no bridge lock held, never on the
  // main thread. By default there is always room.
  [[nodiscard]] virtual bool wait_for_delivery_room(std::chrono::milliseconds /*bound*/) const {
    return true;
  }

  // The bridge's waits; the defaults unless a test shortens them.
  [[nodiscard]] virtual BridgeTimings timings() const { return {}; }

  // The connector program and the keeper of its process tree; by default
  // both beside the executable. None when they cannot be located.
  [[nodiscard]] virtual std::optional<std::filesystem::path> connector_program() const {
    return program_beside_executable(kConnectorProgramFileName);
  }
  [[nodiscard]] virtual std::optional<std::filesystem::path> job_keeper_program() const {
    return program_beside_executable(platform::kJobKeeperFileName);
  }

  // Called by a connector start on its own thread at `step`, with no bridge
  // lock held; it may block. Nothing by default.
  virtual void start_step_reached(StartStep /*step*/) const {}
};

}  // namespace vk::whatsapp
