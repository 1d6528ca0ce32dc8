#pragma once
// The secure key store's application-wide state: the queue that runs the
// key-store commands one at a time in the order they were asked, off the main
// thread; the lock every command holds around all of its credential and
// legacy-file work; the turns of the credential calls, with the bound each is
// waited for; and the credential store (set at start-up, never replaced, so
// reading the pointer needs no lock; the store itself is thread-safe).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <utility>

#include "common/mutex.hpp"
#include "common/runtime.hpp"
#include "common/thread_annotations.hpp"
#include "common/unique_function.hpp"
#include "platform/credential_store.hpp"

namespace vk::app {

// How long a key-store command waits for one credential call (its turn
// included) before it counts the call as failed: a keyring that does not
// answer costs the command this, never the program.
inline constexpr std::chrono::milliseconds kCredentialCallBound{5000};

// Jobs run one at a time, in the order submitted, on the runtime's worker
// pool; no thread is kept while nothing is queued. Thread-safe.
class CommandQueue {
 public:
  using Job = UniqueFunction<void(JobStart)>;

  // Queues the job and, when no runner is at work, starts one on `runtime`.
  // A runner the runtime refuses calls every job queued with the refusal, at
  // once and on this thread. The runner owns what it uses: a job it runs may
  // outlive the queue (abandoned at exit).
  void submit(Runtime& runtime, Job job);

 private:
  struct Core {
    Mutex mutex;
    std::deque<Job> jobs VK_GUARDED_BY(mutex);
    bool running VK_GUARDED_BY(mutex) = false;
  };
  static void drain(Core& core, const JobStart& start);
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// Whose turn it is at the credential store: one call at a time, so that a
// call still running past its bound (a stalled keyring) ends before the next
// one starts, and a call given up before its turn never starts.
struct CredentialTurns {
  Mutex mutex;
  std::condition_variable changed;
  bool busy VK_GUARDED_BY(mutex) = false;
};

struct StoreState {
  StoreState() = default;
  explicit StoreState(std::shared_ptr<platform::CredentialStore> credentials_in,
                      std::chrono::milliseconds credential_bound_in = kCredentialCallBound)
      : credentials(std::move(credentials_in)), credential_bound(credential_bound_in) {}

  // The commands, in the order the main thread took them.
  CommandQueue commands;
  Mutex lock;
  // Null only in applications built without a key store (tests of other
  // commands); every key-store command then fails as the store would.
  const std::shared_ptr<platform::CredentialStore> credentials;
  const std::chrono::milliseconds credential_bound = kCredentialCallBound;
  // Shared with the calls on the blocking pool, which may outlive the state.
  const std::shared_ptr<CredentialTurns> turns = std::make_shared<CredentialTurns>();
};

}  // namespace vk::app
