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
#include <string_view>
#include <utility>

#include "common/mutex.hpp"
#include "common/runtime.hpp"
#include "common/thread_annotations.hpp"
#include "common/unique_function.hpp"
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

// What a job still queued when the queue closes is told instead of running.
inline constexpr std::string_view kQueueClosedMessage = "the key store has closed for the exit";

// Jobs run one at a time, in the order submitted, on the runtime's worker
// pool; no thread is kept while nothing is queued. Thread-safe.
class CommandQueue {
 public:
  // Called once: with nothing to run it, or with a refusal (the runtime has
  // no thread for it, or the queue has closed), in which case it must answer
  // its command's failure value and do nothing else. A job that throws is
  // dropped and the queue goes on; whatever it owns is destroyed, so a
  // responder it still holds answers as unanswered responders do.
  using Job = UniqueFunction<void(JobStart)>;

  // Queues the job and, when no runner is at work, starts one on `runtime`.
  // A runner the runtime refuses calls every job queued with the refusal, at
  // once and on this thread; so does a closed queue with `job`. The runner
  // owns what it uses: a job it runs may outlive the queue (abandoned at
  // exit).
  void submit(Runtime& runtime, Job job);

  // Takes no more jobs: every job still waiting for its turn is called with
  // a refusal (kQueueClosedMessage), at once and on this thread, and so is
  // every job submitted later. A job already running runs on. For the exit,
  // which must not wait behind a credential call that does not answer, nor
  // leave a command queued behind it unanswered. Idempotent.
  void close();

 private:
  struct Core {
    Mutex mutex;
    std::deque<Job> jobs VK_GUARDED_BY(mutex);
    bool running VK_GUARDED_BY(mutex) = false;
    bool closed VK_GUARDED_BY(mutex) = false;
  };
  static void drain(Core& core, const JobStart& start);
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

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
