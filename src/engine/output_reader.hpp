#pragma once
// The reader task of one engine child: learns the port from the readiness
// line, publishes it while the child's launch is the newest, and on the
// child's termination withdraws the port (if it was this child's) and takes
// the child out of the lifecycle, waking the stop procedure.
#include <cstdint>

#include "engine/endpoint.hpp"
#include "framework/app_handle.hpp"
#include "platform/child_process.hpp"

namespace vk::engine {

// Reads `events` until the termination report or the end of the stream;
// blocks in next() for the child's whole life, so it runs as a task of its
// own on the runtime's elastic worker pool. `generation` is the one the
// launcher registered the child under.
//
// - A standard-output readiness line with a port p (parse_engine_ready_line):
//   ignored when p is 0 or differs from a port this child announced before;
//   otherwise, while the endpoint still holds `generation`, the endpoint's
//   port becomes p and, when it was not p already, the base script for p is
//   handed to the main window (under the endpoint lock).
// - Standard error, error reports and other lines: ignored.
// - Termination: when this child announced a port and the endpoint still
//   holds `generation` and that port, the port becomes 0 and the
//   "in-process" script is handed over; then, when a lifecycle state is
//   registered, `generation` leaves `children` and `terminating`, stops
//   being current, and every waiter is woken. The two locks are never held
//   together. The task then ends.
// - The end of the stream without a termination report changes nothing.
void read_engine_events(const framework::AppHandle& app, EngineEndpoint& endpoint,
                        platform::ChildEventStream& events, std::uint64_t generation);

}  // namespace vk::engine
