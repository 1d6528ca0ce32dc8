#pragma once
// The secure key store's application-wide state: the queue that runs the
// key-store commands one at a time in the order they were asked, off the main
// thread; the lock every command holds around all of its credential and
// legacy-file work; the turns of the credential calls, with the bound each is
// waited for; and the credential store (set at start-up, never replaced, so
// reading the pointer needs no lock; the store itself is thread-safe).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <utility>

#include "common/job_queue.hpp"
#include "common/mutex.hpp"
#include "common/runtime.hpp"
#include "common/thread_annotations.hpp"
#include "platform/credential_store.hpp"

namespace vk::app {

// How much longer than the credential store's own time limit a key-store
// command waits for one of its calls (its turn included): the store answers
// by itself within its limit, so only a store that breaks its own promise
// ever reaches the bound.
inline constexpr std::chrono::milliseconds kCredentialAnswerMargin{std::chrono::seconds(10)};
// The bound for a store that sets no time limit of its own.
inline constexpr std::chrono::milliseconds kCredentialCallBackstop{std::chrono::minutes(2)};

// The longest a key-store command waits for one call into `credentials`: the
// store's own time limit and the margin, or the backstop. Past it the call
// counts as failed although the store may still carry it out.
[[nodiscard]] inline std::chrono::milliseconds credential_call_bound(
    const platform::CredentialStore* credentials) noexcept {
  if (credentials == nullptr) return kCredentialCallBackstop;
  const auto own = credentials->time_limit();
  return own ? *own + kCredentialAnswerMargin : kCredentialCallBackstop;
}

// Runs the key-store commands one at a time, in the order submitted (a
// queue of width 1): see JobQueue.
using CommandQueue = JobQueue;
using vk::kQueueClosedMessage;

// Whose turn it is at the credential store: one call at a time, so that a
// call still running past its bound ends before the next one starts, and a
// call given up before its turn never starts.
struct CredentialTurns {
  Mutex mutex;
  std::condition_variable changed;
  bool busy VK_GUARDED_BY(mutex) = false;
};

struct StoreState {
  StoreState() = default;
  explicit StoreState(std::shared_ptr<platform::CredentialStore> credentials_in)
      : credentials(std::move(credentials_in)),
        credential_bound(credential_call_bound(credentials.get())) {}
  // With a bound of the caller's choosing (tests of the bound itself).
  StoreState(std::shared_ptr<platform::CredentialStore> credentials_in,
             std::chrono::milliseconds credential_bound_in)
      : credentials(std::move(credentials_in)), credential_bound(credential_bound_in) {}

  // The commands, in the order the main thread took them.
  CommandQueue commands;
  Mutex lock;
  // Null only in applications built without a key store (tests of other
  // commands); every key-store command then fails as the store would.
  const std::shared_ptr<platform::CredentialStore> credentials;
  const std::chrono::milliseconds credential_bound = kCredentialCallBackstop;
  // Shared with the calls on the blocking pool, which may outlive the state.
  const std::shared_ptr<CredentialTurns> turns = std::make_shared<CredentialTurns>();
};

}  // namespace vk::app
