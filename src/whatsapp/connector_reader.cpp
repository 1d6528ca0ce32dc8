#include "whatsapp/connector_reader.hpp"

#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "json/text_rules.hpp"
#include "platform/pipe_io.hpp"
#include "whatsapp/connector_exit.hpp"
#include "whatsapp/event_emission.hpp"
#include "whatsapp/qr_expiry.hpp"

namespace vk::whatsapp {
namespace {

// A QR may be offered for at most this long past the bridge's clock.
constexpr std::uint64_t kLongestQrLifeMs = 120'000;
// One wait for delivery room, between two looks at the run.
constexpr std::chrono::milliseconds kDeliveryRoomSlice{100};

tl::unexpected<BridgeError> fails_with(std::string_view code) {
  return tl::unexpected(BridgeError(code));
}

bool run_is_live(ProcessState state) {
  return state == ProcessState::Starting || state == ProcessState::Running ||
         state == ProcessState::Stopping;
}

// The states that keep a stopping connection alive or moving; a change to
// one of them is applied without being emitted.
bool keeps_connection_moving(ConnectorState state) {
  return state == ConnectorState::Pairing || state == ConnectorState::Connecting ||
         state == ConnectorState::InitialSync || state == ConnectorState::Ready ||
         state == ConnectorState::Reconnecting;
}

// A STATE_CHANGED, once its transition is allowed.
void apply_state_change(BridgeRunState& run, const StateChangedPayload& change) {
  run.connector_state = change.state;
  if (change.state != ConnectorState::Pairing) clear_current_qr(run);
  if (change.reason_code) {
    run.last_error_code = *change.reason_code;
  } else {
    run.last_error_code.reset();
  }
}

// The QR stored by a QR_CHANGED, for the commit to arm its expiry.
struct ArmedQr {
  std::uint64_t expires_at = 0;
  std::uint64_t version = 0;
};

// What the locked part of the tail decided.
struct Numbered {
  std::uint64_t sequence = 0;
  std::optional<ArmedQr> armed;
};

// Steps 2 to 6 of the tail, under `writer` and `state`. None: the event was
// applied silently or dropped (a stopping run) and is done with.
Expected<std::optional<Numbered>, BridgeError> number_and_apply(WhatsAppBridgeState& bridge,
                                                                const BridgeHost& host,
                                                                std::uint64_t generation,
                                                                const ConnectorEvent& event)
    VK_REQUIRES(bridge.writer, bridge.state) {
  BridgeRunState& run = bridge.run;
  if (run.generation != generation || !run_is_live(run.process_state)) return fails_with(kOffline);

  const ConnectorEventType type = event.type();
  const bool hello = type == ConnectorEventType::Hello;
  if (run.hello_seen == hello) return fails_with(kProtocol);
  if (hello && run.process_state != ProcessState::Starting) return fails_with(kProtocol);

  if (run.process_state == ProcessState::Stopping) {
    if (const auto* change = std::get_if<StateChangedPayload>(&event.payload);
        change != nullptr && keeps_connection_moving(change->state)) {
      if (!connector_transition_allowed(run.connector_state, change->state)) {
        return fails_with(kProtocol);
      }
      apply_state_change(run, *change);
      return std::optional<Numbered>();
    }
    if (type == ConnectorEventType::QrChanged) {
      if (run.connector_state != ConnectorState::Pairing) return fails_with(kProtocol);
      return std::optional<Numbered>();
    }
  }

  if (run.event_sequence >= kMaxSafeInteger) return fails_with(kProtocol);
  Numbered numbered{run.event_sequence + 1, std::nullopt};

  if (const auto* change = std::get_if<StateChangedPayload>(&event.payload)) {
    if (!connector_transition_allowed(run.connector_state, change->state)) {
      return fails_with(kProtocol);
    }
    apply_state_change(run, *change);
  } else if (const auto* qr = std::get_if<QrChangedPayload>(&event.payload)) {
    if (run.connector_state != ConnectorState::Pairing) return fails_with(kProtocol);
    const std::uint64_t now = host.unix_time_ms();
    if (qr->expires_at > now + kLongestQrLifeMs) return fails_with(kProtocol);
    if (qr->expires_at <= now) {
      // Emitted for the page to see, but never offered: the version moves
      // twice, as a store and a clear would move it.
      advance_qr_version(run);
      clear_current_qr(run);
    } else {
      const std::uint64_t version =
          store_current_qr(run, qr->qr, qr->expires_at, numbered.sequence);
      numbered.armed = ArmedQr{qr->expires_at, version};
    }
  } else if (const auto* error = std::get_if<ConnectorErrorPayload>(&event.payload)) {
    run.last_error_code = error->code;
    if (error->code == kQrExpired) clear_current_qr(run);
  }

  if (hello) {
    run.hello_seen = true;
    run.process_state = ProcessState::Running;
  }
  run.event_sequence = numbered.sequence;
  return std::optional<Numbered>(numbered);
}

// A failed emission: the run is marked failed with the normalised code, when
// it is still this generation at this event.
BridgeError mark_emission_failed(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                 std::uint64_t sequence, std::string_view code)
    VK_REQUIRES(bridge.writer) VK_EXCLUDES(bridge.state) {
  BridgeError normalized = normalize_bridge_error_code(code);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  if (run.generation == generation && run.event_sequence == sequence) {
    close_connector_stdin(run);
    run.hello_seen = false;
    run.process_state = ProcessState::Failed;
    clear_current_qr(run);
    run.last_error_code = normalized;
    bridge.wake_all();
  }
  return normalized;
}

// The cause this side already recorded when it gave the run up: failed, or
// stopping with its handshake withdrawn and its input closed (a failure or a
// refused erase still ending the tree). None while the run is live or stops
// on the connector's own terms (a SHUTDOWN keeps the handshake), and none for
// another generation.
std::optional<BridgeError> cause_of_local_stop(WhatsAppBridgeState& bridge,
                                               std::uint64_t generation) {
  BridgeLock state(bridge.state);
  if (bridge.run.generation != generation) return std::nullopt;
  const bool given_up = bridge.run.process_state == ProcessState::Failed ||
                        (bridge.run.process_state == ProcessState::Stopping &&
                         !bridge.run.hello_seen && bridge.run.stdin_closed);
  if (!given_up) return std::nullopt;
  return bridge.run.last_error_code;
}

// The six data events: their commit changes nothing but the sequences, so
// no waiter woken by it can answer a page ahead of the event itself.
bool is_data_event(ConnectorEventType type) {
  switch (type) {
    case ConnectorEventType::SyncProgress:
    case ConnectorEventType::ThreadUpserted:
    case ConnectorEventType::MessageUpserted:
    case ConnectorEventType::MessageRevoked:
    case ConnectorEventType::SendStatus:
    case ConnectorEventType::BatchProgress:
      return true;
    case ConnectorEventType::Hello:
    case ConnectorEventType::StateChanged:
    case ConnectorEventType::QrChanged:
    case ConnectorEventType::ConnectorError:
      break;
  }
  return false;
}

// Holds the reader back while the window has too many events not yet
// delivered: the connector then blocks on its own full pipe instead of the
// events piling up in memory. Waits in slices with no lock held, and stops
// holding back as soon as the run is no longer this generation's live run
// (a stop or failure must be able to read the output to its end).
void wait_for_delivery_room(WhatsAppBridgeState& bridge, const BridgeHost& host,
                            std::uint64_t generation) {
  while (!host.wait_for_delivery_room(kDeliveryRoomSlice)) {
    BridgeLock state(bridge.state);
    if (bridge.run.generation != generation || !run_is_live(bridge.run.process_state)) return;
  }
}

}  // namespace

ConnectorFrameReader::ConnectorFrameReader(const platform::OsHandle& pipe)
    : pipe_(&pipe), chunk_(std::make_unique<char[]>(kConnectorReadChunkBytes)) {
  frame_.reserve(kMaxConnectorFrameBytes);
}

Expected<std::optional<std::string>, BridgeError> ConnectorFrameReader::next() {
  frame_.clear();
  for (;;) {
    if (chunk_pos_ == chunk_len_) {
      if (end_seen_) {
        if (!frame_.empty()) return fails_with(kProtocol);  // unterminated frame
        return std::optional<std::string>();
      }
      const auto got = platform::read_pipe(*pipe_, {chunk_.get(), kConnectorReadChunkBytes});
      if (!got) {
        if (got.error() == std::errc::broken_pipe) {
          end_seen_ = true;
          continue;
        }
        return fails_with(kProtocol);
      }
      chunk_pos_ = 0;
      chunk_len_ = *got;
      if (*got == 0) end_seen_ = true;
      continue;
    }
    const char* start = chunk_.get() + chunk_pos_;
    const std::size_t available = chunk_len_ - chunk_pos_;
    const char* line_feed = next_line_feed_ != nullptr
                                ? next_line_feed_
                                : static_cast<const char*>(std::memchr(start, '\n', available));
    next_line_feed_ = nullptr;
    const std::size_t take =
        line_feed != nullptr ? static_cast<std::size_t>(line_feed - start) : available;
    if (take > kMaxConnectorFrameBytes - frame_.size()) return fails_with(kProtocol);  // oversized
    frame_.append(start, take);
    chunk_pos_ += take;
    if (line_feed == nullptr) continue;
    ++chunk_pos_;
    // Looked for once, here, for frame_ready() and the next call.
    next_line_feed_ = static_cast<const char*>(
        std::memchr(chunk_.get() + chunk_pos_, '\n', chunk_len_ - chunk_pos_));
    if (!frame_.empty() && frame_.back() == '\r') frame_.pop_back();
    if (frame_.empty() || !is_well_formed_utf8(frame_)) return fails_with(kProtocol);
    return std::optional<std::string>(std::in_place, frame_);
  }
}

Expected<void, BridgeError> apply_connector_event(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host, std::uint64_t generation,
    const ConnectorEvent& event, EmitWake wake) {
  require_no_bridge_lock("apply_connector_event");
  WhatsAppBridgeState& b = *bridge;
  // The page's copy is written from the record before any lock is taken, so
  // the locks are held only for the state's own work and the emission.
  const std::string event_json = forwarded_event_text(event);
  if (!is_data_event(event.type())) wake = EmitWake::Now;

  // A command may hold writer for a while (a write to the connector): the
  // events emitted before without waking the main thread must not wait
  // behind it.
  if (!b.writer.try_lock()) {
    host->wake_for_emissions();
    b.writer.lock();
  }
  BridgeLock writer(b.writer, std::adopt_lock);
  Numbered numbered;
  {
    BridgeLock state(b.state);
    auto applied = number_and_apply(b, *host, generation, event);
    if (!applied) return tl::unexpected(std::move(applied.error()));
    if (!*applied) return {};
    numbered = **applied;
  }

  if (auto emitted = emit_whatsapp_event(*host, generation, numbered.sequence, event_json, wake);
      !emitted) {
    return tl::unexpected(mark_emission_failed(b, generation, numbered.sequence, emitted.error()));
  }

  bool start_expiry = false;
  {
    BridgeLock state(b.state);
    BridgeRunState& run = b.run;
    if (run.generation != generation || run.event_sequence != numbered.sequence) {
      return fails_with(kOffline);
    }
    run.last_emitted_sequence = numbered.sequence;
    if (event.type() == ConnectorEventType::Hello) run.hello_deadline.reset();
    if (numbered.armed) {
      const bool still_current =
          run.current_qr && run.current_qr->version == numbered.armed->version;
      if (still_current && host->unix_time_ms() >= numbered.armed->expires_at) {
        clear_current_qr(run);
      } else {
        start_expiry = true;
      }
    }
    b.wake_all();
  }
  if (start_expiry) {
    auto started = start_qr_expiry_thread(bridge, host, generation, numbered.armed->expires_at,
                                          numbered.armed->version);
    if (!started) return tl::unexpected(std::move(started.error()));
  }
  return {};
}

Expected<void, BridgeError> read_connector_events(std::shared_ptr<WhatsAppBridgeState> bridge,
                                                  std::uint64_t generation,
                                                  platform::OsHandle output,
                                                  std::shared_ptr<const BridgeHost> host) {
  require_no_bridge_lock("read_connector_events");
  BridgeError failure;
  {
    ConnectorFrameReader frames(output);
    for (;;) {
      // The data events of one chunk are emitted with one wake-up of the
      // main thread, with the chunk's last whole frame; no event is left
      // without one before a read from the pipe, which may wait (the wait
      // for room wakes the main thread itself).
      if (!frames.frame_ready()) host->wake_for_emissions();
      wait_for_delivery_room(*bridge, *host, generation);
      auto frame = frames.next();
      if (!frame) {
        failure = std::move(frame.error());
        break;
      }
      if (!*frame) {
        bool stopping = false;
        {
          BridgeLock state(bridge->state);
          stopping = bridge->run.generation == generation &&
                     bridge->run.process_state == ProcessState::Stopping;
        }
        if (stopping) {
          output.reset();
          record_reader_outcome(*bridge, generation,
                                ConnectorReaderOutcome::ended_while_stopping());
          return {};
        }
        failure = BridgeError(kOffline);
        break;
      }
      auto event = read_connector_event(**frame);
      if (!event) {
        failure = std::move(event.error());
        break;
      }
      const EmitWake wake = frames.frame_ready() ? EmitWake::Later : EmitWake::Now;
      if (auto applied = apply_connector_event(bridge, host, generation, *event, wake); !applied) {
        failure = std::move(applied.error());
        break;
      }
    }
  }
  host->wake_for_emissions();
  output.reset();
  // The outcome first: the exit wait inside fail_bridge must find the reader
  // failed, or it would wait out its grace for a reader that has finished.
  failure = normalize_bridge_error_code(failure);
  // What the reader meets after the run was given up (an event still in the
  // pipe refused for the withdrawn handshake, its output ended) follows from
  // that stop: the run keeps the cause it was stopped for.
  if (auto cause = cause_of_local_stop(*bridge, generation)) failure = std::move(*cause);
  record_reader_outcome(*bridge, generation, ConnectorReaderOutcome::failed(failure));
  fail_bridge(*bridge, *host, generation, failure);
  return tl::unexpected(std::move(failure));
}

}  // namespace vk::whatsapp
