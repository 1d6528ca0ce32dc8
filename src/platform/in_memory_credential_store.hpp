#pragma once
// A credential store held in memory for the life of the process, with faults
// that tests switch on: reads that fail, writes (and deletions) that fail,
// reads that hand back one byte more than was stored, and calls that stall
// (a keyring that does not answer).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "platform/credential_store.hpp"

namespace vk::platform {

class InMemoryCredentialStore final : public CredentialStore {
 public:
  explicit InMemoryCredentialStore(std::size_t size_limit = kDefaultCredentialSizeLimit)
      : size_limit_(size_limit) {}

  struct Faults {
    bool cannot_read = false;
    bool cannot_write = false;
    bool wrong_length = false;
    // Every call first waits this long, holding nothing.
    std::chrono::milliseconds stall{0};
  };

  [[nodiscard]] Expected<std::optional<SecretBytes>, CredentialFailure> read(
      std::string_view service, std::string_view account) override VK_EXCLUDES(mutex_);
  [[nodiscard]] Expected<void, CredentialFailure> write(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> value) override VK_EXCLUDES(mutex_);
  [[nodiscard]] Expected<CredentialDeleted, CredentialFailure> remove(
      std::string_view service, std::string_view account) override VK_EXCLUDES(mutex_);

  void set_faults(Faults faults) VK_EXCLUDES(mutex_);
  // Calls in progress now (a stalled one included).
  [[nodiscard]] int calls_in_progress() const { return in_progress_.load(); }
  // How many reads and writes were attempted (faulty ones included).
  [[nodiscard]] int reads() const { return reads_.load(); }
  [[nodiscard]] int writes() const { return writes_.load(); }

 private:
  using Key = std::pair<std::string, std::string>;
  const std::size_t size_limit_;
  Mutex mutex_;
  Faults faults_ VK_GUARDED_BY(mutex_);
  std::map<Key, SecretBytes> entries_ VK_GUARDED_BY(mutex_);
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
  std::atomic<int> in_progress_{0};

  // Counts the call in progress and waits out the stall.
  class Call;
};

}  // namespace vk::platform
