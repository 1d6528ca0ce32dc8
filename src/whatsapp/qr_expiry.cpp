/*
 * Clears a QR code from the bridge state once its expiry time is reached, using one detached
 * thread per call. The thread waits on the state's condition variable and ends early when the
 * generation has changed or the QR is gone or has another version, so it never clears a newer one.
 * It shares ownership of the bridge and the host, which keeps both alive until it ends.
 */
#include "whatsapp/qr_expiry.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread.hpp"

namespace vk::whatsapp {
namespace {

// A wait is cut into slices no longer than this, so that a far expiry (a
// clock set back by years) never overflows the steady clock's arithmetic.
constexpr std::uint64_t kLongestWaitMs = 60ULL * 60ULL * 1000ULL;

void watch_qr(WhatsAppBridgeState& bridge, const BridgeHost& host, std::uint64_t generation,
              std::uint64_t expires_at, std::uint64_t version) {
  // Held except during the wait, so no other holder can replace the QR between the test and the
  // clearing.
  BridgeLock state(bridge.state);
  for (;;) {
    BridgeRunState& run = bridge.run;
    if (run.generation != generation || !run.current_qr || run.current_qr->version != version) {
      return;
    }
    const std::uint64_t now = host.unix_time_ms();
    if (now >= expires_at) {
      clear_current_qr(run);
      bridge.wake_all();
      return;
    }
    // The subtraction cannot wrap, as now is below expires_at here. An expiry three hours off
    // takes several waits of at most one hour, and after each the run, the QR and the wall clock
    // are looked at afresh.
    const std::uint64_t wait_ms = std::min(expires_at - now, kLongestWaitMs);
    (void)state.wait_until(bridge.changed, BridgeClock::now() + std::chrono::milliseconds(wait_ms));
  }
}

}  // namespace

Expected<void, BridgeError> start_qr_expiry_thread(std::shared_ptr<WhatsAppBridgeState> bridge,
                                                   std::shared_ptr<const BridgeHost> host,
                                                   std::uint64_t generation,
                                                   std::uint64_t expires_at,
                                                   std::uint64_t version) {
  require_bridge_state_free("start_qr_expiry_thread");
  try {
    std::thread([bridge = std::move(bridge), host = std::move(host), generation, expires_at,
                 version] {
      platform::set_current_thread_name(kQrExpiryThreadName);
      watch_qr(*bridge, *host, generation, expires_at, version);
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws this when no thread can be started; the QR then has no watcher from this
    // call.
    return unexpected(BridgeError(kUpstream));
  }
  return {};
}

}  // namespace vk::whatsapp
