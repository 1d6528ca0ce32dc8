/*
 * Holds the steps the spatial commands share (read the caller, apply the window gate, take the
 * lock, answer) and the status command built from them. A failed read or gate has already rejected
 * the call, so the command simply returns. Status needs only a shared hold, while unlocking and
 * locking follow the same path with the exclusive one.
 */
#include "spatial/spatial_state.hpp"

#include <string_view>
#include <utility>

namespace vk::spatial {

Expected<SpatialRepositoryState*, std::string> spatial_state_arg(
    const framework::Invocation& invocation) {
  return framework::state_arg<SpatialRepositoryState>(invocation, "state");
}

SpatialResult<void> require_main_caller(const framework::WebviewWindow& window) {
  if (window.label() != std::string_view("main"))
    return unexpected(SpatialError(SpatialErrorCode::Locked));
  return {};
}

std::optional<SpatialCaller> read_spatial_caller(framework::Invocation& invocation) {
  auto window = framework::calling_window(invocation);
  if (!window) {
    framework::reject_parameter_error(invocation, window.error());
    return std::nullopt;
  }
  auto state = spatial_state_arg(invocation);
  if (!state) {
    framework::reject_parameter_error(invocation, state.error());
    return std::nullopt;
  }
  // The window is moved into the result, but the state is only pointed to and stays where it was
  // registered.
  return SpatialCaller{std::move(*window), *state};
}

bool admit_main_caller(framework::Invocation& invocation, const framework::WebviewWindow& window) {
  auto gate = require_main_caller(window);
  if (!gate) reject_spatial(invocation, gate.error());
  return gate.has_value();
}

RepositorySlot::ReadHold lock_spatial_state(SpatialRepositoryState& state) {
  return state.repository.read();
}

RepositorySlot::WriteHold lock_spatial_state_exclusive(SpatialRepositoryState& state) {
  return state.repository.write();
}

std::string write_status_json(bool open) {
  return open ? R"({"state":"UNLOCKED"})" : R"({"state":"LOCKED"})";
}

void reject_spatial(framework::Invocation& invocation, SpatialError error) {
  // Answering uses the responder as an rvalue, which marks it as spent: a command returns after
  // this and sends no second answer.
  std::move(invocation.responder()).reject(serialize_spatial_error(error));
}

void spatial_repository_status(framework::Invocation invocation) {
  auto caller = read_spatial_caller(invocation);
  if (!caller) return;
  // The gate comes before the lock, so a refused caller never waits for it
  // (nor, through the router, for the state's queue).
  if (!admit_main_caller(invocation, caller->window)) return;
  // Copied out of the slot so that the hold ends with the inner block, before the answer is sent.
  // The answer is a snapshot: a lock or unlock that gets its turn in between can make it out of
  // date.
  bool open = false;
  {
    auto hold = lock_spatial_state(*caller->state);
    open = hold->has_value();
  }
  std::move(invocation.responder()).resolve(write_status_json(open));
}

}  // namespace vk::spatial
