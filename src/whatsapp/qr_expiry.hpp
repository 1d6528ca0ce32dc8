#pragma once
// The thread that clears a pairing QR code from the bridge once its expiry
// time has come, so that the bridge never offers an expired code.
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/expected.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp {

// Linux keeps 15 bytes of a thread's name.
inline constexpr std::string_view kQrExpiryThreadName = "vk-wa-qr-expiry";

// Starts a detached thread (named kQrExpiryThreadName; a failure to name it is
// ignored) that owns `bridge` and `host` and watches the QR stamped `version`
// of `generation`, which expires at `expires_at` (Unix ms, by the host's
// clock). Holding only `state`, it waits on `changed` until the expiry and
// re-reads the host's clock after every wake (so a clock set back makes it
// wait again). It ends without a change as soon as the generation moved on or
// the current QR is gone or carries another stamp: a replacement or a clear,
// which always wake all waiters, ends it at once, so at most one thread lives
// per current QR. At or past the expiry it clears the QR (advancing
// `qr_version`) and wakes all waiters. Nothing emits an event for it.
// "VK-WA-LOCAL-UPSTREAM" when the thread cannot be created. Callable with or
// without `writer`, never with `state` held.
[[nodiscard]] Expected<void, BridgeError> start_qr_expiry_thread(
    std::shared_ptr<WhatsAppBridgeState> bridge, std::shared_ptr<const BridgeHost> host,
    std::uint64_t generation, std::uint64_t expires_at, std::uint64_t version);

}  // namespace vk::whatsapp
