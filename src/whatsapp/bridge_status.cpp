#include "whatsapp/bridge_status.hpp"

#include "whatsapp/data_folders.hpp"

namespace vk::whatsapp {

Expected<BridgeStatus, BridgeError> read_bridge_status(WhatsAppBridgeState& bridge,
                                                       const BridgeHost& host) {
  // The folder checks touch the disk: never under the bridge's locks.
  auto has_session = has_stored_whatsapp_session(host);
  if (!has_session) return unexpected(std::move(has_session.error()));

  BridgeStatus status;
  status.has_local_session = *has_session;
  BridgeLock writer(bridge.writer);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  if (run.connector_state != ConnectorState::Pairing) {
    clear_current_qr(run);
    bridge.wake_all();
  } else if (run.current_qr && run.current_qr->expires_at <= host.unix_time_ms()) {
    clear_current_qr(run);
    bridge.wake_all();
  }
  status.bridge_generation = run.generation;
  status.last_event_sequence = run.last_emitted_sequence;
  status.process_state = run.process_state;
  status.connector_state = run.connector_state;
  status.handshake_complete = run.hello_seen;
  status.last_error_code = run.last_error_code;
  if (run.current_qr) {
    status.current_qr = BridgeStatusQr{run.current_qr->qr, run.current_qr->expires_at,
                                       run.current_qr->event_sequence};
  }
  // The events up to the sequence read here are delivered before an answer
  // queued after this: none of them waits for the reader's next wake-up.
  host.wake_for_emissions();
  return status;
}

}  // namespace vk::whatsapp
