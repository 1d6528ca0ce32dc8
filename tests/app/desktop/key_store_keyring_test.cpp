// The key store's scenarios on the desktop keyring, inside the test's own
// session bus and keyring daemon (tests/support/keyring_session).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "key_store_scenarios.hpp"
#include "platform/posix/keyring_credential_store.hpp"
#include "platform/scoped_credential_store.hpp"
#include "support/keyring.hpp"

namespace vk::app {

std::shared_ptr<platform::CredentialStore> make_scenario_store(const std::string& scope) {
  if (!testing::in_keyring_session()) {
    ADD_FAILURE() << testing::kNotInKeyringSession;
    std::abort();
  }
  return std::make_shared<platform::ScopedCredentialStore>(platform::make_system_credential_store(),
                                                           scope);
}

}  // namespace vk::app

namespace vk::app {
namespace {

using namespace std::chrono_literals;

// Stops the keyring daemon at the moment a change is sent to it, and lets it
// go on `stall` later: a keyring that holds the call itself.
class StallOnChange {
 public:
  explicit StallOnChange(std::chrono::seconds stall) : stall_(stall) {}
  StallOnChange(const StallOnChange&) = delete;
  StallOnChange& operator=(const StallOnChange&) = delete;
  ~StallOnChange() {
    if (resume_.joinable()) resume_.join();
  }

  void arm() { armed_ = true; }
  // The hook for platform::KeyringOptions::before_change.
  void operator()() {
    if (!armed_.exchange(false)) return;
    if (resume_.joinable()) resume_.join();
    const pid_t daemon = testing::keyring_daemon_pid();
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    resume_ = std::thread([daemon, stall = stall_] {
      std::this_thread::sleep_for(stall);
      ::kill(daemon, SIGCONT);
    });
  }

 private:
  const std::chrono::seconds stall_;
  std::atomic<bool> armed_{false};
  std::thread resume_;
};

// A keyring that holds the write (or the deletion) itself for 35 s: past
// D-Bus's default reply timeout of 25 s, inside the store's own limit of 60 s.
// Whatever the answer, it is what the keyring did. Slow: two 35-second stalls.
TEST(KeyStoreOnAStalledKeyring, AnswersWhatTheKeyringDidWhenItHoldsTheChangeItself) {
  ASSERT_TRUE(testing::in_keyring_session()) << testing::kNotInKeyringSession;
  testing::TempDir dir;
  auto stall = std::make_shared<StallOnChange>(35s);
  platform::KeyringOptions options;
  options.before_change = [stall] { (*stall)(); };
  auto credentials = std::make_shared<platform::ScopedCredentialStore>(
      std::make_shared<platform::KeyringCredentialStore>(options), dir.path().filename().string());
  Runtime runtime;
  StoreState state{credentials};
  const framework::PathResolver paths{"com.velkor.orvane",
                                      {dir / "app", dir / "Documents", std::nullopt}};
  const auto stored = [&]() -> std::optional<std::string> {
    auto value = read_credential(*credentials, "vk-astrologer-session");
    EXPECT_TRUE(value);
    if (!value || !*value) return std::nullopt;
    return std::string((*value)->view());
  };

  ASSERT_TRUE(store_set(state, runtime, paths, "vk-astrologer-session", "old"));
  stall->arm();
  const bool set = store_set(state, runtime, paths, "vk-astrologer-session", "new");
  EXPECT_EQ(stored(), set ? "new" : "old") << "answered " << set;

  const std::optional<std::string> before = stored();
  ASSERT_TRUE(before.has_value());
  stall->arm();
  const auto removed = store_delete(state, runtime, paths, "vk-astrologer-session");
  if (removed && *removed) {
    EXPECT_EQ(stored(), std::nullopt);
  } else {
    EXPECT_EQ(removed, (Expected<bool, std::string_view>(unexpected(kDeletionFailed))));
    EXPECT_EQ(stored(), before);
  }
}

}  // namespace
}  // namespace vk::app
