#pragma once
// Application-wide states registered once and looked up by type. A state lives
// as long as the registry (the application); it is never replaced or removed.
#include <memory>
#include <typeindex>
#include <unordered_map>

#include "common/fatal.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"

namespace vk::framework {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers the state; when one of the same type is registered already the
  // first stays and the new one is dropped (the result is then false).
  template <class T>
  bool manage(std::unique_ptr<T> state) VK_EXCLUDES(mutex_) {
    check_invariant(state != nullptr, "a null state was registered");
    MutexLock lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<T>(std::move(state)))
        .second;
  }

  // The registered state of type T, or null. Thread-safe.
  template <class T>
  [[nodiscard]] T* try_state() const VK_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return static_cast<T*>(found->second.get());
  }

  // The registered state of type T; its absence is a broken invariant.
  template <class T>
  [[nodiscard]] T& state() const {
    T* found = try_state<T>();
    check_invariant(found != nullptr, "a required application state is not registered");
    return *found;
  }

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_ VK_GUARDED_BY(mutex_);
};

}  // namespace vk::framework
