#pragma once
// The reader of one connector run's standard output: it cuts the bytes into
// frames (one event per line), reads each frame as a validated event, and
// passes it to the shared tail, which applies it to the bridge, numbers it,
// emits it to the window "main" and commits it. The first frame or event that
// breaks a rule ends the run; nothing is skipped or resynchronised.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "platform/os_handle.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_state.hpp"
#include "whatsapp/connector_event.hpp"

namespace vk::whatsapp {

// The longest frame, before its line feed.
inline constexpr std::size_t kMaxConnectorFrameBytes = 1'048'576;
// The size of one read from the pipe.
inline constexpr std::size_t kConnectorReadChunkBytes = 8'192;

// Cuts a byte stream into frames. Owns nothing but its buffers: the caller
// keeps the pipe open while it is used. One thread at a time.
class ConnectorFrameReader {
 public:
  // The frame buffer is reserved once, at its full capacity.
  explicit ConnectorFrameReader(const platform::OsHandle& pipe);
  ConnectorFrameReader(const ConnectorFrameReader&) = delete;
  ConnectorFrameReader& operator=(const ConnectorFrameReader&) = delete;

  // The next frame's text: its line feed removed, then one trailing carriage
  // return; not empty; well-formed UTF-8. None at a clean end of output (a
  // read of 0 bytes, or a broken pipe, right after a line feed or at the
  // start). "VK-WA-LOCAL-PROTOCOL" for a read error (EINTR is retried), the
  // 1,048,577th byte of a frame (at once, without waiting for its line feed),
  // output that ends inside a frame, an empty frame or one that is not UTF-8.
  // After an error or the end, the reader must not be used again.
  [[nodiscard]] Expected<std::optional<std::string>, BridgeError> next();

  // True when the bytes in hand hold the next frame's line feed: next() then
  // answers without reading from the pipe (and so without waiting).
  [[nodiscard]] bool frame_ready() const noexcept { return next_line_feed_ != nullptr; }

 private:
  const platform::OsHandle* pipe_;
  std::unique_ptr<char[]> chunk_;
  std::size_t chunk_pos_ = 0;
  std::size_t chunk_len_ = 0;
  bool end_seen_ = false;
  // The line feed after the frame last given, in the chunk in hand; null
  // when the chunk holds none.
  const char* next_line_feed_ = nullptr;
  std::string frame_;
};

// The shared tail for one validated event of `generation`: under `writer`
// (and `state` while it reads and changes the run) it checks the generation,
// the handshake and the rules of a stopping run, numbers the event, applies
// it, emits {"bridgeGeneration","eventSequence","event"} to the window "main"
// through the host with `state` released, then commits it (the last emitted
// sequence; the hello deadline for HELLO; the QR expiry) and wakes all
// waiters. While stopping, a state change that keeps the connection alive is
// applied silently (no sequence, nobody woken) and a QR in pairing is
// dropped. Answers success ("continue") or the failure code; a refused event
// changes nothing; a failed emission marks the run failed with the code
// before answering. Enter with no bridge lock held.
//
// `wake` Later: the caller has the next event at hand, and a data event is
// then emitted without waking the main thread (every other type wakes it,
// as its commit may wake a waiter that answers a page). The caller wakes it
// (`BridgeHost::wake_for_emissions`, or an event with Now) before it waits
// for anything; the tail does so itself before it waits for writer.
[[nodiscard]] Expected<void, BridgeError> apply_connector_event(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host, std::uint64_t generation,
    const ConnectorEvent& event, EmitWake wake = EmitWake::Now);

// The reader loop of one connector run: frames from `output` (read in
// 8,192-byte chunks) through the tail, one at a time, until the output ends
// or something fails. The data events of the frames a chunk holds whole wake
// the main thread once, with the last of them (or before the reader waits
// or ends); their order, numbers and commits are those of one at a time. Before each frame it waits
// while the host has no delivery room (`BridgeHost::wait_for_delivery_room`), so a connector that
// writes faster than the main loop hands its events on blocks on its own pipe; it
// stops holding back once the run is no longer live. Nothing is dropped or
// reordered by the wait. Output that ends while `generation` is stopping records
// `EndedWhileStopping` and gives success. Every other end (any failure,
// including an end of output while running, "VK-WA-LOCAL-OFFLINE") takes the
// failure path: the code normalised, the reader's outcome recorded as failed
// with it, then the generation failed with it (`fail_bridge`, which blocks
// while a stored tree is ended); the code is given. A run already given up
// on this side (failed, or stopping with its handshake withdrawn) keeps the
// cause recorded for that: it is used instead. Closes `output` before
// returning. Enter with no bridge lock held; runs on the run's own thread.
[[nodiscard]] Expected<void, BridgeError> read_connector_events(
    std::shared_ptr<WhatsAppBridgeState> bridge, std::uint64_t generation,
    platform::OsHandle output, std::shared_ptr<const BridgeHost> host);

}  // namespace vk::whatsapp
