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
// launcher registered the child under. While the endpoint still holds
// `generation`, a readiness line on standard output publishes the child's
// port and its base script to the main window, and the termination report
// takes them back (port 0, the "in-process" script); the termination also
// removes the child from the lifecycle state and wakes every waiter. Every
// other line is ignored; an end without termination report changes nothing.
// Takes the endpoint and lifecycle locks, never both together.
void read_engine_events(const framework::AppHandle& app, EngineEndpoint& endpoint,
                        platform::ChildEventStream& events, std::uint64_t generation);

}  // namespace vk::engine
