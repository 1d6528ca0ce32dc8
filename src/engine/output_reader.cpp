#include "engine/output_reader.hpp"

#include <memory>
#include <variant>

#include "engine/base_publication.hpp"
#include "engine/lifecycle.hpp"
#include "engine/ready_line.hpp"

namespace vk::engine {
namespace {

void on_announcement(const framework::AppHandle& app, EngineEndpoint& endpoint,
                     std::uint64_t generation, std::uint16_t& announced, std::uint16_t port) {
  if (port == 0) return;
  // A child that announced one port cannot move to another.
  if (announced != 0 && announced != port) return;
  announced = port;
  MutexLock lock(endpoint.mutex());
  const EngineEndpointSnapshot held = endpoint.current();
  if (held.generation != generation) return;  // a newer launch has begun
  endpoint.set_port(port);
  if (held.port != port) publish_engine_base(app, endpoint, port);
}

void on_termination(const framework::AppHandle& app, EngineEndpoint& endpoint,
                    std::uint64_t generation, std::uint16_t announced) {
  if (announced != 0) {
    MutexLock lock(endpoint.mutex());
    if (endpoint.current() == EngineEndpointSnapshot{generation, announced}) {
      endpoint.set_port(0);
      publish_engine_base(app, endpoint, 0);
    }
  }
  EngineLifecycleState* state = try_engine_lifecycle_state(app);
  if (state == nullptr) return;
  std::unique_ptr<EngineChildHandle> released;
  {
    MutexLock lock(state->mutex);
    if (auto node = state->children.extract(generation); !node.empty()) {
      released = std::move(node.mapped());
    }
    state->terminating.erase(generation);
    if (state->current_generation == generation) state->current_generation.reset();
    state->changed.notify_all();
  }
}

}  // namespace

// - A readiness line with a port p (parse_engine_ready_line) is ignored when
//   p is 0 or differs from a port this child announced before; otherwise the
//   endpoint's port becomes p and, when it was not p already, the base script
//   for p is handed to the main window (under the endpoint lock).
// - Termination: when this child announced a port and the endpoint still
//   holds `generation` and that port, the port becomes 0 and the
//   "in-process" script is handed over; then, when a lifecycle state is
//   registered, `generation` leaves `children` and `terminating` and stops
//   being current.
void read_engine_events(const framework::AppHandle& app, EngineEndpoint& endpoint,
                        platform::ChildEventStream& events, std::uint64_t generation) {
  std::uint16_t announced = 0;
  while (auto event = events.next()) {
    if (const auto* line = std::get_if<platform::StdoutLine>(&*event)) {
      if (const auto port = parse_engine_ready_line(line->bytes)) {
        on_announcement(app, endpoint, generation, announced, *port);
      }
    } else if (std::holds_alternative<platform::ChildTerminated>(*event)) {
      on_termination(app, endpoint, generation, announced);
      return;
    }
  }
}

}  // namespace vk::engine
