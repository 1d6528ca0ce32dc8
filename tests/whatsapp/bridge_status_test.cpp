// `whatsapp_status`: through the command driver (parameters, gate, the idle
// object) and its body with a set clock (the QR clean-up).
#include "whatsapp/bridge_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "bridge_fixture.hpp"
#include "framework/invoke.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace vk::whatsapp {
namespace {

using testing::BridgeTest;

// Compared as text, so the order of the keys and the explicit nulls are part of what is expected.
constexpr std::string_view kIdleStatus =
    R"({"supported":true,"bridgeGeneration":0,"lastEventSequence":0,"processState":"stopped",)"
    R"("connectorState":"disconnected","handshakeComplete":false,"hasLocalSession":false,)"
    R"("lastErrorCode":null,"currentQr":null})";

class StatusCommand : public ::testing::Test {
 protected:
  StatusCommand() {
    // No bridge is registered here, so a test can also call the command before its state exists.
    table_.add("whatsapp_status", framework::CommandKind::Sync, whatsapp_status);
    app_ = vk::testing::make_test_app(table_, dir_ / "app-data");
  }

  std::shared_ptr<WhatsAppBridgeState> register_bridge() {
    // The app and the caller share this one bridge, which lets a test look at the run behind the
    // command's back.
    auto bridge = std::make_shared<WhatsAppBridgeState>();
    app_->handle().manage(
        std::make_unique<WhatsAppBridgeRegistration>(WhatsAppBridgeRegistration{bridge}));
    return bridge;
  }

  Expected<std::string, std::string> status(std::optional<std::string> window) {
    // Errors come back as JSON text, which is why the expected ones below carry their own
    // quotation marks. `std::nullopt` stands for a call without a window.
    return framework::invoke(*app_, "whatsapp_status", nlohmann::json::object(), std::move(window));
  }

  // Members are destroyed in reverse order, so the app goes before the table and the folder it was
  // made with.
  vk::testing::TempDir dir_;
  framework::CommandTable table_;
  std::unique_ptr<framework::App> app_;
};

TEST_F(StatusCommand, ParametersComeBeforeTheGateAndOnlyMainIsAnswered) {
  // The bridge is missing in both calls. Without a window the complaint is about the window, so
  // that is looked at first; "call-1" gets past it and fails on the missing bridge, not yet on its
  // label.
  EXPECT_EQ(status(std::nullopt),
            unexpected(std::string(R"("current webview is not a WebviewWindow")")));
  EXPECT_EQ(status("call-1"),
            unexpected(
                std::string(R"("state `bridge` of command `whatsapp_status` is not registered")")));

  auto bridge = register_bridge();
  EXPECT_EQ(status("main"), std::string(kIdleStatus));
  // A refused call changes nothing, not even the QR a status call would drop.
  const auto qr_version = [&] {
    BridgeLock state(bridge->state);
    return bridge->run.qr_version;
  };
  // Read after the successful call, because that one advances the version itself.
  const std::uint64_t version = qr_version();
  for (const char* label : {"call-1", "Main", "main ", "mai", ""}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(status(label), unexpected(std::string(R"("VK-WA-LOCAL-PROTOCOL")")));
  }
  EXPECT_EQ(qr_version(), version);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "app-data"));
}

class StatusBody : public BridgeTest {
 protected:
  // A pairing run with a QR expiring at `expires_at`.
  void pair_with_qr(std::uint64_t expires_at) {
    install_running_run(*bridge_, 2, std::nullopt, platform::OsHandle());
    with_run([&](BridgeRunState& run) {
      run.connector_state = ConnectorState::Pairing;
      // The first QR of a fresh run, so its version is 1; the 4 is the event sequence reported
      // with it.
      store_current_qr(run, "2@qr", expires_at, 4);
      run.last_error_code = BridgeError(kQrExpired);
    });
  }
};

TEST_F(StatusBody, ReportsAPairingQrUntilItsExpiryMillisecond) {
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  host_->set_unix_time_ms(kNow);
  // One millisecond is left, so the QR is reported and its version stays at 1. Once the clock
  // reaches the expiry value itself, the QR counts as expired, is removed from the run and the
  // version goes to 2.
  pair_with_qr(kNow + 1);
  const auto kept = read_bridge_status(*bridge_, *host_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->current_qr, (BridgeStatusQr{"2@qr", kNow + 1, 4}));
  EXPECT_EQ(view().qr_version, 1U);
  EXPECT_EQ(write_bridge_status(*kept),
            R"({"supported":true,"bridgeGeneration":2,"lastEventSequence":1,)"
            R"("processState":"running","connectorState":"pairing","handshakeComplete":true,)"
            R"("hasLocalSession":false,"lastErrorCode":"VK-WA-LOCAL-QR-EXPIRED",)"
            R"("currentQr":{"qr":"2@qr","expiresAt":1700000000001,"eventSequence":4}})");

  host_->set_unix_time_ms(kNow + 1);
  const auto expired = read_bridge_status(*bridge_, *host_);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->current_qr.has_value());
  EXPECT_FALSE(view().current_qr.has_value());
  EXPECT_EQ(view().qr_version, 2U);
}

TEST_F(StatusBody, OutsidePairingEveryCallClearsTheQrAndAdvancesItsVersion) {
  install_running_run(*bridge_, 2, std::nullopt, platform::OsHandle());
  with_run([](BridgeRunState& run) {
    run.connector_state = ConnectorState::Ready;
    // Set directly and not through `store_current_qr`, so the version starts at exactly 1. The
    // first status call drops the QR and makes it 2, the second finds none and still makes it 3.
    run.current_qr = CurrentQr{"left over", 1, 1, 1};
    run.qr_version = 1;
  });
  ASSERT_TRUE(read_bridge_status(*bridge_, *host_));
  ASSERT_TRUE(read_bridge_status(*bridge_, *host_));
  EXPECT_EQ(view().qr_version, 3U);
  EXPECT_FALSE(view().current_qr.has_value());

  // One more call wraps the version, and 0 is skipped as in any other advance.
  with_run([](BridgeRunState& run) { run.qr_version = std::numeric_limits<std::uint64_t>::max(); });
  ASSERT_TRUE(read_bridge_status(*bridge_, *host_));
  EXPECT_EQ(view().qr_version, 1U);
}

TEST_F(StatusBody, AFolderThatFailsItsChecksIsRefusedBeforeAnyLockAndTheQrStays) {
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  host_->set_unix_time_ms(kNow);
  pair_with_qr(kNow - 1);  // would be cleared by a status that went on
  std::filesystem::create_directories(dir_ / "app-data");
  std::filesystem::create_directories(dir_ / "elsewhere");
  // The link points to a folder that exists, so it is refused for being a link and not for leading
  // nowhere.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "app-data/whatsapp-auth");
  const auto before = view();
  const auto refused = read_bridge_status(*bridge_, *host_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStore);
  // Equal views mean that the expired QR and its version are both still there.
  EXPECT_EQ(view(), before);
}

TEST_F(StatusBody, ReportsAStoredSession) {
  // An empty session folder is enough to be reported as a stored session.
  std::filesystem::create_directories(dir_ / "app-data/whatsapp-auth/session-velkor");
  const auto status = read_bridge_status(*bridge_, *host_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->has_local_session);
}

}  // namespace
}  // namespace vk::whatsapp
