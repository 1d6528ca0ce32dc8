/*
 * Pins down how the spatial repository answers its callers: the exact JSON of its errors, which
 * window may ask for status, the order of checks inside a command, root key loading and lock
 * order. The status tests send commands through `invoke` and compare the returned text whole, so a
 * change in wording or key order fails them. They change the shared repository state directly
 * through its exclusive lock, where an emplaced value means unlocked and an empty one locked. That
 * lock has to be released before a status call can finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/invoke.hpp"
#include "platform/in_memory_credential_store.hpp"
#include "spatial/command_fixture.hpp"
#include "spatial/root_key_store.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_state.hpp"
#include "store/store_error.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"

namespace vk::spatial {
namespace {

using framework::invoke;

// Doubles as the answer to a window that fails the gate, so a refused caller gets the same text
// whether the repository is locked or open.
constexpr const char* kLockedError =
    R"({"code":"LOCKED","message":"spatial repository is locked"})";

TEST(SpatialError, JsonFormHasCodeFirstAndTheFixedMessage) {
  const std::vector<std::pair<SpatialErrorCode, const char*>> cases = {
      {SpatialErrorCode::Locked, kLockedError},
      {SpatialErrorCode::Conflict,
       R"({"code":"CONFLICT","message":"spatial repository conflict"})"},
      {SpatialErrorCode::Validation,
       R"({"code":"VALIDATION","message":"spatial repository request is invalid"})"},
      {SpatialErrorCode::Integrity,
       R"({"code":"INTEGRITY","message":"spatial repository integrity check failed"})"},
      {SpatialErrorCode::RecoveryFailed,
       R"({"code":"RECOVERY_FAILED","message":"spatial repository recovery failed"})"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(framework::write_compact(serialize_spatial_error(SpatialError(code))), text);
  }
}

// Maps five store kinds onto three spatial codes. Invalid and NotFound both become Validation, and
// Integrity and Internal both become Integrity, so a caller can't tell the members of either pair
// apart.
TEST(SpatialError, StoreErrorsMapByKindAloneAndLoseTheirDetail) {
  using store::StoreError;
  using store::StoreErrorKind;
  const std::vector<std::pair<StoreErrorKind, SpatialErrorCode>> cases = {
      {StoreErrorKind::Invalid, SpatialErrorCode::Validation},
      {StoreErrorKind::NotFound, SpatialErrorCode::Validation},
      {StoreErrorKind::Conflict, SpatialErrorCode::Conflict},
      {StoreErrorKind::Integrity, SpatialErrorCode::Integrity},
      {StoreErrorKind::Internal, SpatialErrorCode::Integrity},
  };
  for (const auto& [kind, code] : cases) {
    // Plants one marker in the message ("path") and one in the details ("mismatch"); the searches
    // below show that neither reaches the serialized text.
    const auto error = StoreError::make(kind, "secret /path/zudud-aziri.db")
                           .with_details({{"kind", "artifact_replay_mismatch"}});
    const auto mapped = spatial_error_from_store(error);
    EXPECT_EQ(mapped.code(), code);
    const auto text = framework::write_compact(serialize_spatial_error(mapped));
    EXPECT_EQ(text.find("path"), std::string::npos);
    EXPECT_EQ(text.find("mismatch"), std::string::npos);
  }
}

class SpatialStatus : public SpatialCommandTest {};

TEST_F(SpatialStatus, OnlyTheMainWindowIsAnswered) {
  for (bool open : {false, true}) {
    // The guard is a temporary, released at the end of this statement. Held any longer, it would
    // block the status call below. The locked pass has to come first, because nothing empties the
    // state again.
    if (open) lock_spatial_state_exclusive(state())->emplace();
    auto main = invoke(*app_, "spatial_repository_status", nlohmann::json::object(), "main");
    ASSERT_TRUE(main);
    EXPECT_EQ(*main, open ? R"({"state":"UNLOCKED"})" : R"({"state":"LOCKED"})");
    // Near misses of "main": different case, trailing space, cut short and empty. The label must
    // match exactly, with no trimming or prefix match.
    for (const char* label : {"call-1", "Main", "main ", "mai", ""}) {
      auto refused = invoke(*app_, "spatial_repository_status", nlohmann::json::object(), label);
      ASSERT_FALSE(refused) << label;
      EXPECT_EQ(refused.error(), kLockedError) << label;
    }
  }
}

TEST_F(SpatialStatus, FrameworkFailuresAreStringsNotSpatialErrors) {
  auto no_window = invoke(*app_, "spatial_repository_status", nlohmann::json::object(), {});
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error(), R"("current webview is not a WebviewWindow")");

  // Same commands, but no repository state registered. The label is one the gate would refuse, so
  // getting the state error shows that the state is looked up before the gate runs.
  auto bare_app = vk::testing::make_test_app(table_);
  framework::App& bare = *bare_app;
  auto no_state = invoke(bare, "spatial_repository_status", nlohmann::json::object(), "call-1");
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error(), nlohmann::json(framework::state_not_registered_message(
                                                 "state", "spatial_repository_status"))
                                  .dump());
}

// The frame every spatial command follows: its arguments are read before the
// gate, so an argument error from a call window is not LOCKED.
TEST_F(SpatialStatus, ArgumentErrorsComeBeforeTheGate) {
  framework::CommandTable table;
  // Resolves window, state and argument first, and only then applies the gate. Each failure
  // returns at once, so the first one decides the error.
  table.add("spatial_frame_probe", framework::CommandKind::Async, [](framework::Invocation inv) {
    auto window = framework::calling_window(inv);
    if (!window) return framework::reject_parameter_error(inv, window.error());
    auto state = spatial_state_arg(inv);
    if (!state) return framework::reject_parameter_error(inv, state.error());
    auto owner = framework::required_arg<std::string>(inv, "ownerId");
    if (!owner) return framework::reject_parameter_error(inv, owner.error());
    if (auto gate = require_main_caller(*window); !gate) return reject_spatial(inv, gate.error());
    std::move(inv.responder()).resolve("null");
  });
  auto owned = vk::testing::make_test_app(table);
  framework::App& app = *owned;
  ASSERT_TRUE(app.states().manage(std::make_unique<SpatialRepositoryState>(
      "/x/spatial/zudud-aziri.db", "/x/spatial/temporary", nullptr)));
  // Same refused window twice: without `ownerId` the argument error wins, and with it the call
  // gets as far as the gate and reports LOCKED.
  auto missing = invoke(app, "spatial_frame_probe", nlohmann::json::object(), "call-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            R"("invalid args `ownerId` for command `spatial_frame_probe`: command )"
            R"(spatial_frame_probe missing required key ownerId")");
  auto gated = invoke(app, "spatial_frame_probe", {{"ownerId", "o"}}, "call-1");
  EXPECT_EQ(gated.error(), kLockedError);
}

TEST_F(SpatialStatus, QueuedBehindAnExclusiveHolderReportsTheStateItLeft) {
  // Declared outside the block on purpose. The destructor of a future from `std::async` waits for
  // its task, so if the assertion below returns early, `hold` must be released first or the two
  // would wait on each other forever.
  std::future<Expected<std::string, std::string>> answer;
  {
    auto hold = lock_spatial_state_exclusive(state());
    answer = std::async(std::launch::async, [this] {
      return invoke(*app_, "spatial_repository_status", nlohmann::json::object(), "main");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the status call is really queued on the lock; unlocking earlier would not prove
    // that it reads the state after waiting. The deadline turns a call that never queues into a
    // failure instead of a hang.
    while (state().repository.waiting() != 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(state().repository.waiting(), 1U);
    hold->emplace();  // what an unlock leaves behind
  }
  auto result = vk::testing::get_within(std::move(answer), "the status call");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"state":"UNLOCKED"})");
}

TEST(CredentialRootKeyStore, AcceptsExactlyThirtyTwoBytes) {
  auto credentials = std::make_shared<platform::InMemoryCredentialStore>();
  CredentialRootKeyStore keys(credentials);
  // A missing key is a successful load holding no value, distinct from the errors below.
  auto empty = keys.load_spatial_root_key();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  struct Case {
    std::size_t stored;
    bool loads;
  };
  // Tries both neighbours of 32. The zero-length entry must fail too, rather than pass for a
  // missing key.
  for (const Case c : {Case{31, false}, Case{32, true}, Case{33, false}, Case{0, false}}) {
    std::vector<std::uint8_t> value(c.stored, 0xA5);
    ASSERT_TRUE(credentials->write(kRootKeyService, kRootKeyAccount, value));
    auto loaded = keys.load_spatial_root_key();
    EXPECT_EQ(static_cast<bool>(loaded), c.loads) << c.stored;
    if (loaded) {
      EXPECT_EQ((*loaded)->size(), 32U);
    }
  }

  std::array<std::uint8_t, kRootKeySize> key{};
  key[0] = 9;
  ASSERT_TRUE(keys.store_spatial_root_key(key));
  EXPECT_EQ((*keys.load_spatial_root_key())->data()[0], 9);

  // A valid 32-byte key is stored by now, so the failed loads come from the injected faults and
  // not from the data.
  credentials->set_faults({.wrong_length = true});
  EXPECT_FALSE(keys.load_spatial_root_key());
  credentials->set_faults({.cannot_read = true});
  EXPECT_FALSE(keys.load_spatial_root_key());
  credentials->set_faults({.cannot_write = true});
  EXPECT_FALSE(keys.store_spatial_root_key(key));
}

#if VK_LOCK_RANK_CHECKS
// The state lock, the recovery permit and the store lock are ranked: taken in
// any other order, the process ends naming both locks instead of risking a
// deadlock between commands.
TEST(SpatialLockOrderDeathTest, TheStateLockUnderTheStoreLockIsFatal) {
  // Re-runs the test binary for each death check instead of only forking, which is safer when
  // other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SpatialRepositoryState state("/x/spatial/zudud-aziri.db", "/x/spatial/temporary", nullptr);
        store::LocalStore local_store("/x/spatial/zudud-aziri.db", store::Connection(), nullptr);
        auto store_hold = store::lock_repository_store(local_store);
        auto state_hold = lock_spatial_state(state);
      },
      "\"spatial state lock\" .level 100. taken while holding \"store lock\"");
  // State lock then store lock is accepted; the permit, level 200, is what ends the process. It
  // may follow the state lock at level 100 but not the store lock. The dots in the pattern stand
  // for the parentheses, since the expected text is a regular expression.
  EXPECT_DEATH(
      {
        SpatialRepositoryState state("/x/spatial/zudud-aziri.db", "/x/spatial/temporary", nullptr);
        store::LocalStore local_store("/x/spatial/zudud-aziri.db", store::Connection(), nullptr);
        auto state_hold = lock_spatial_state(state);
        auto store_hold = store::lock_repository_store(local_store);
        auto permit = state.recovery_permit.try_acquire();
      },
      "\"recovery permit\" .level 200. taken while holding \"store lock\"");
}
#endif

}  // namespace
}  // namespace vk::spatial
