#include "engine/lifecycle.hpp"

namespace vk::engine {

EngineLifecycleState* try_engine_lifecycle_state(const framework::AppHandle& app) {
  return app.try_state<EngineLifecycleState>();
}

bool is_engine_stopping(EngineLifecycleState& state) {
  MutexLock lock(state.mutex);
  return state.stopping;
}

void insert_engine_generation(std::set<std::uint64_t>& terminating, std::uint64_t generation) {
  terminating.insert(generation);
}

std::optional<EngineChildEntry> retire_engine_child(EngineLifecycleState& state,
                                                    std::uint64_t generation) {
  auto node = state.children.extract(generation);
  if (node.empty()) return std::nullopt;
  insert_engine_generation(state.terminating, generation);
  return EngineChildEntry(generation, std::move(node.mapped()));
}

void kill_engine_children(std::vector<EngineChildEntry> children) {
  for (auto& [generation, child] : children) (void)child->kill();
}

void stop_engine_lifecycle(const framework::AppHandle& app) {
  EngineLifecycleState* state = try_engine_lifecycle_state(app);
  if (state == nullptr) return;
  bool flag_set = false;
  for (;;) {
    std::vector<EngineChildEntry> taken;
    {
      MutexLock lock(state->mutex);
      if (!flag_set) {
        state->stopping = true;
        state->changed.notify_all();
        flag_set = true;
      }
      for (;;) {
        lock.wait(state->changed,
                  [state]() VK_REQUIRES(state->mutex) { return state->spawns_in_flight == 0; });
        // Ascending order of generation, which the map keeps.
        for (auto& [generation, child] : state->children) {
          insert_engine_generation(state->terminating, generation);
          taken.emplace_back(generation, std::move(child));
        }
        state->children.clear();
        state->current_generation.reset();
        if (!taken.empty()) break;
        if (state->terminating.empty()) return;
        lock.wait(state->changed);
      }
    }
    for (auto& entry : taken) {
      std::vector<EngineChildEntry> one;
      one.push_back(std::move(entry));
      kill_engine_children(std::move(one));
    }
  }
}

}  // namespace vk::engine
