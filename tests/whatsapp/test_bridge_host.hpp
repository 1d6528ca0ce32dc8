#pragma once
// A BridgeHost over folders a test chose; either folder may be left out to
// stand for a path resolver that cannot give it. Tests may shorten the
// bridge's timings, set its wall clock and swap its emitter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "whatsapp/bridge_host.hpp"

namespace vk::whatsapp::testing {

// One event handed to a window.
struct EmittedEvent {
  std::string label;
  std::string event;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
};

class FolderBridgeHost : public BridgeHost {
 public:
  // Decides the outcome of one emission; runs on the emitting thread.
  using Emitter = std::function<EmitOutcome(const EmittedEvent&)>;

  FolderBridgeHost(std::optional<std::filesystem::path> resources,
                   std::optional<std::filesystem::path> app_data,
                   BridgeTimings timings = BridgeTimings{})
      : resources_(std::move(resources)), app_data_(std::move(app_data)), timings_(timings) {}

  [[nodiscard]] std::optional<std::filesystem::path> resource_folder() const override {
    return resources_;
  }
  [[nodiscard]] std::optional<std::filesystem::path> app_data_folder() const override {
    return app_data_;
  }
  [[nodiscard]] BridgeTimings timings() const override { return timings_; }
  [[nodiscard]] std::uint64_t unix_time_ms() const override {
    return clock_set_.load() ? now_ms_.load() : system_unix_time_ms();
  }

  // By default every emission is recorded and queued, as if a window of that
  // label existed. An emitter set here decides instead (it may block); the
  // emission is recorded only when it answers Queued. Set it before the
  // bridge may emit. An emission with Later is recorded alike; the deliverer
  // is woken for it only by a later emission with Now or by
  // wake_for_emissions.
  [[nodiscard]] EmitOutcome emit_to_window(std::string_view label, std::string_view event,
                                           std::string payload, EmitWake wake) const override {
    return emit(label, event, std::move(payload), wake);
  }
  void set_emitter(Emitter emitter) { emitter_ = std::move(emitter); }
  void wake_for_emissions() const override {
    const std::lock_guard<std::mutex> lock(emitted_mutex_);
    woken_for_ = emitted_.size();
  }
  // How each recorded emission asked to wake the deliverer, in order.
  [[nodiscard]] std::vector<EmitWake> wakes() const {
    const std::lock_guard<std::mutex> lock(emitted_mutex_);
    return wakes_;
  }
  // How many of the recorded emissions the deliverer has been woken for.
  [[nodiscard]] std::size_t woken_for() const {
    const std::lock_guard<std::mutex> lock(emitted_mutex_);
    return woken_for_;
  }

  // Decides whether the reader may read on (waiting at most the bound);
  // always yes unless set. Set it before the bridge may read.
  using Room = std::function<bool(std::chrono::milliseconds bound)>;
  void set_room(Room room) { room_ = std::move(room); }
  [[nodiscard]] bool wait_for_delivery_room(std::chrono::milliseconds bound) const override {
    return room_ ? room_(bound) : true;
  }

  // The connector program and the keeper of the build.
  [[nodiscard]] std::optional<std::filesystem::path> connector_program() const override {
    return std::filesystem::path(VK_BIN_DIR) / kConnectorProgramFileName;
  }
  [[nodiscard]] std::optional<std::filesystem::path> job_keeper_program() const override {
    return std::filesystem::path(VK_BIN_DIR) / platform::kJobKeeperFileName;
  }

  // Runs on the starting thread at each step; set it before a start.
  using StepHook = std::function<void(StartStep)>;
  void set_step_hook(StepHook hook) { step_hook_ = std::move(hook); }
  void start_step_reached(StartStep step) const override {
    if (step_hook_) step_hook_(step);
  }
  // What was queued so far, in order. Thread-safe.
  [[nodiscard]] std::vector<EmittedEvent> emitted() const {
    const std::lock_guard<std::mutex> lock(emitted_mutex_);
    return emitted_;
  }

  // From now on the clock reads `now_ms` until set again. Thread-safe.
  void set_unix_time_ms(std::uint64_t now_ms) {
    now_ms_.store(now_ms);
    clock_set_.store(true);
  }

 private:
  EmitOutcome emit(std::string_view label, std::string_view event, std::string payload,
                   EmitWake wake) const {
    EmittedEvent emitted{std::string(label), std::string(event), std::move(payload)};
    const EmitOutcome outcome = emitter_ ? emitter_(emitted) : EmitOutcome::Queued;
    if (outcome == EmitOutcome::Queued) {
      const std::lock_guard<std::mutex> lock(emitted_mutex_);
      emitted_.push_back(std::move(emitted));
      wakes_.push_back(wake);
      if (wake == EmitWake::Now) woken_for_ = emitted_.size();
    }
    return outcome;
  }

  std::optional<std::filesystem::path> resources_;
  std::optional<std::filesystem::path> app_data_;
  BridgeTimings timings_;
  std::atomic<bool> clock_set_{false};
  std::atomic<std::uint64_t> now_ms_{0};
  Emitter emitter_;
  Room room_;
  StepHook step_hook_;
  mutable std::mutex emitted_mutex_;
  mutable std::vector<EmittedEvent> emitted_;
  mutable std::vector<EmitWake> wakes_;
  mutable std::size_t woken_for_ = 0;
};

}  // namespace vk::whatsapp::testing
