/*
 * Sorts incoming channel messages and moves large answers and events to a page in pieces. A text
 * too long for one message becomes a PieceFeed held in the PieceStore under an id; each request
 * parks a reply there, which is answered as soon as the feed yields a piece. Only PieceFeed locks,
 * since a producer thread fills it while the main thread takes from it; the store and PageEvents
 * rely on staying on the main thread. PageEvents adds the store's event bytes to those of scripts
 * still out to decide whether another event fits.
 */
#include "framework/bridge/channel_protocol.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/random.hpp"

namespace vk::framework::bridge {

MessageKind message_kind(std::string_view message) noexcept {
  if (message.empty()) return MessageKind::Invalid;
  switch (message.front()) {
    case '{':
      return MessageKind::WholeCall;
    case '+':
      return MessageKind::CallPart;
    case '=':
      return MessageKind::LastPart;
    case '<':
      return MessageKind::PieceRequest;
    default:
      return MessageKind::Invalid;
  }
}

std::uint64_t piece_request_id(std::string_view message) noexcept {
  if (message.empty() || message.front() != '<') return 0;
  const std::string_view digits = message.substr(1);
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole rest must be digits: "<42" gives 42, while "<", "<42x" and a number beyond 64 bits
  // give 0.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return id;
}

std::string json_string(std::string_view text) {
  // The replace handler matters: by default dump throws on ill-formed UTF-8.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- PieceFeed ---

PieceFeed::PieceFeed(std::chrono::milliseconds stall) : stall_(stall) {}

// A whole text starts out ended, and its chunks are not added to waiting_, which only holds back a
// producer.
PieceFeed::PieceFeed(std::vector<Chunk> chunks) : ended_(true) {
  for (Chunk& chunk : chunks) chunks_.push_back(std::move(chunk));
}

bool PieceFeed::push(std::string chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounded by the page: it takes pieces until it has all, the feed is
  // cancelled when the page goes, and a page that takes nothing for the
  // stall's length has stalled (the wait starts again at every take).
  while (!cancelled_ && waiting_ >= kAheadBytes) {
    // A timeout alone is not enough: a take may have moved taken_at_ while this thread was getting
    // the lock back, so the deadline is computed again before the feed is given up.
    if (room_.wait_until(lock, taken_at_ + stall_) == std::cv_status::timeout && !cancelled_ &&
        waiting_ >= kAheadBytes && std::chrono::steady_clock::now() >= taken_at_ + stall_) {
      stalled_ = true;
      cancelled_ = true;
      chunks_.clear();
    }
  }
  if (cancelled_) return false;
  // The limit is tested before the chunk is added, so the waiting bytes can pass kAheadBytes by up
  // to one chunk.
  waiting_ += chunk.size();
  chunks_.push_back(std::make_shared<const std::string>(std::move(chunk)));
  return true;
}

void PieceFeed::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
}

void PieceFeed::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    chunks_.clear();
  }
  room_.notify_all();
}

bool PieceFeed::stalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stalled_;
}

std::optional<std::string> PieceFeed::take() {
  std::string piece = "+";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!chunks_.empty()) {
      const std::string& chunk = *chunks_.front();
      const std::size_t left = chunk.size() - at_;
      // The marker in piece[0] is not counted against kPieceBytes, hence the + 1.
      std::size_t count = std::min(kPieceBytes + 1 - piece.size(), left);
      const bool full = count < left;
      if (full) {
        // Back to the start of the character at the cut; a piece that
        // would be empty (no character starts within reach) takes the
        // bytes as they are.
        std::size_t end = at_ + count;
        while (end > at_ && (static_cast<unsigned char>(chunk[end]) & 0xC0) == 0x80) --end;
        if (end > at_) {
          count = end - at_;
        } else if (piece.size() > 1) {
          count = 0;
        }
      }
      piece.append(chunk, at_, count);
      at_ += count;
      if (at_ == chunk.size()) {
        // Clamped because a whole text's chunks were never counted, and the unsigned count would
        // wrap. A streamed chunk counts in full until its last byte is taken.
        waiting_ -= std::min(waiting_, chunk.size());
        chunks_.pop_front();
        at_ = 0;
      }
      if (full) break;
    }
    // When the end comes after the last byte was taken, the closing piece is a bare "=".
    if (chunks_.empty() && ended_) {
      piece[0] = '=';
    } else if (piece.size() == 1) {
      return std::nullopt;
    }
    taken_at_ = std::chrono::steady_clock::now();
  }
  room_.notify_all();
  return piece;
}

// --- PieceStore ---

PieceStore::~PieceStore() { clear(); }

void PieceStore::turn_page() {
  ++page_;
  clear();
}

std::uint64_t PieceStore::new_id() {
  for (;;) {
    std::uint64_t id = next_id_++;
    std::array<std::uint8_t, sizeof id> random{};
    // The counter's value stays as the id when fill_random reports failure; the loop then skips 0
    // and ids in use.
    if (platform::fill_random(random)) std::memcpy(&id, random.data(), sizeof id);
    if (id != 0 && !texts_.contains(id)) return id;
  }
}

std::optional<std::uint64_t> PieceStore::add(std::shared_ptr<PieceFeed> feed, std::uint64_t page,
                                             std::size_t event_bytes) {
  if (page != page_) {
    feed->cancel();
    return std::nullopt;
  }
  const std::uint64_t id = new_id();
  texts_.emplace(id, Text{std::move(feed), PieceReply(), event_bytes});
  event_bytes_ += event_bytes;
  if (kept_) kept_(id);
  return id;
}

void PieceStore::request(std::uint64_t id, std::uint64_t page, PieceReply reply) {
  auto found = texts_.find(id);
  // A second request for the same text is refused and the first keeps waiting.
  if (page != page_ || found == texts_.end() || found->second.reply) {
    return reply(std::string(kNoPiece));
  }
  found->second.reply = std::move(reply);
  serve(found);
}

void PieceStore::made(const PieceFeed* feed) {
  for (auto at = texts_.begin(); at != texts_.end(); ++at) {
    if (at->second.feed.get() == feed) return serve(at);
  }
}

void PieceStore::clear() {
  // The texts are moved out and the count reset first, so a reply that calls back into the store
  // finds it already empty.
  auto texts = std::move(texts_);
  texts_.clear();
  event_bytes_ = 0;
  for (auto& [id, text] : texts) {
    text.feed->cancel();
    if (text.reply) text.reply(std::string(kNoPiece));
  }
}

void PieceStore::drop(const PieceFeed* feed) {
  for (auto at = texts_.begin(); at != texts_.end(); ++at) {
    if (at->second.feed.get() == feed) return erase(at);
  }
}

void PieceStore::erase(Texts::iterator at) {
  Text text = std::move(at->second);
  texts_.erase(at);
  event_bytes_ -= text.event_bytes;
  text.feed->cancel();
  if (text.reply) text.reply(std::string(kNoPiece));
}

void PieceStore::serve(Texts::iterator at) {
  Text& text = at->second;
  if (!text.reply) return;
  std::optional<std::string> piece = text.feed->take();
  // Nothing ready: the reply stays parked until made() or a removal answers it.
  if (!piece) return;
  PieceReply reply = std::move(text.reply);
  text.reply = PieceReply();
  // The last piece frees the text before the reply runs; `text` dangles after the erase, which is
  // why the reply was moved out above.
  if (piece->front() == '=') {
    event_bytes_ -= text.event_bytes;
    texts_.erase(at);
  }
  ++taken_;
  reply(std::move(*piece));
  // Last: what it does may change the texts.
  if (on_taken_) on_taken_();
}

// --- Replies and events ---

std::string call_reply(bool ok, std::string json, PieceStore* store, std::uint64_t page) {
  if (store != nullptr && page != store->page()) return "0" + json_string(kPageGone);
  const std::string flag = ok ? "1" : "0";
  // The flag counts towards the limit: 262143 bytes of JSON go whole, while 262144 go as an id,
  // then a full piece and a final one.
  if (json.size() + 1 <= kPieceBytes || store == nullptr) return flag + json;
  std::vector<PieceFeed::Chunk> chunks;
  chunks.push_back(std::make_shared<const std::string>(flag));
  chunks.push_back(std::make_shared<const std::string>(std::move(json)));
  // add() cannot come back empty here, as the page is the store's own.
  return "*" +
         std::to_string(*store->add(std::make_shared<PieceFeed>(std::move(chunks)), store->page()));
}

namespace {

std::string_view event_value(std::string_view payload) {
  return payload.empty() ? std::string_view("null") : payload;
}

}  // namespace

std::size_t event_text_bytes(std::string_view event, std::string_view payload) {
  // The 3 is for the brackets and the comma: event "tick" with no payload is ["tick",null], 6 + 4
  // + 3 = 13 bytes.
  return json_string(event).size() + event_value(payload).size() + 3;
}

std::string event_script(std::string_view event, const std::shared_ptr<const std::string>& payload,
                         PieceStore& store) {
  std::string head = "[" + json_string(event) + ",";
  const std::string_view value = event_value(*payload);
  std::string script = "window.__vkBridgeEvent&&window.__vkBridgeEvent(";
  const std::size_t bytes = head.size() + value.size() + 1;
  if (bytes <= kPieceBytes) {
    head.append(value).append("]");
    script.append("false,").append(json_string(head)).append(");");
  } else {
    std::vector<PieceFeed::Chunk> chunks;
    chunks.push_back(std::make_shared<const std::string>(std::move(head)));
    chunks.push_back(payload);
    chunks.push_back(std::make_shared<const std::string>("]"));
    const std::uint64_t id =
        *store.add(std::make_shared<PieceFeed>(std::move(chunks)), store.page(), bytes);
    // The id is quoted because a JavaScript number is exact only up to 2^53 and an id may use all
    // 64 bits.
    script.append("true,\"").append(std::to_string(id)).append("\");");
  }
  return script;
}

// --- PageEvents ---

PageEvents::PageEvents(PieceStore& store, Limits limits, Send send)
    : store_(store), limits_(limits), send_(std::move(send)) {}

PageEvents::Held PageEvents::held() const noexcept {
  return Held{store_.event_bytes() + script_bytes_, most_bytes_, scripts_, lost_};
}

void PageEvents::deliver(std::string_view event,
                         const std::shared_ptr<const std::string>& payload) {
  if (!dropping_) {
    const std::size_t holding = held().bytes;
    // Holding nothing lets an event of any size through; otherwise one larger than the whole bound
    // could never be sent.
    if (holding == 0 || holding + event_text_bytes(event, *payload) <= limits_.bytes) {
      return send(event, payload);
    }
    // Beyond the bound the page is not waited for: what comes is dropped,
    // and counted for the page to be told, until it takes again.
    dropping_ = true;
  }
  ++lost_;
}

void PageEvents::send(std::string_view event, const std::shared_ptr<const std::string>& payload) {
  const std::string script = event_script(event, payload, store_);
  // Counted before the hand-over, so that `ran` has something to subtract even if it is called
  // from inside send_.
  script_bytes_ += script.size();
  ++scripts_;
  most_bytes_ = std::max(most_bytes_, held().bytes);
  send_(script, [alive = std::weak_ptr<int>(alive_), this, bytes = script.size(), page = page_] {
    if (alive.lock()) ran(bytes, page);
  });
}

void PageEvents::ran(std::size_t bytes, std::uint64_t page) {
  // turn_page has already zeroed the counts, so subtracting an earlier page's script would wrap
  // them.
  if (page != page_) return;
  script_bytes_ -= bytes;
  --scripts_;
  progress();
}

void PageEvents::taken() { progress(); }

void PageEvents::progress() {
  dropping_ = false;
  if (lost_ == 0) return;
  auto count = std::make_shared<const std::string>("{\"count\":" + std::to_string(lost_) + "}");
  // Cleared before sending, so a nested progress() does not report the same loss twice. The notice
  // calls send directly and so is not subject to the bound in deliver.
  lost_ = 0;
  send(kEventsLost, count);
}

// Resets only this object's counts; event texts in the store still count in held() until the store
// itself is turned or cleared.
void PageEvents::turn_page() {
  ++page_;
  script_bytes_ = 0;
  scripts_ = 0;
  most_bytes_ = 0;
  lost_ = 0;
  dropping_ = false;
}

void feed_stream(PieceFeed& feed, AnswerStream& stream, const std::function<void()>& made) {
  // The same success flag that call_reply puts before a whole answer.
  if (!feed.push("1")) return;
  for (;;) {
    std::string chunk = stream.next();
    const bool last = chunk.empty();
    if (last) {
      // Ended before made() is called, so a request already waiting gets its "=" instead of
      // staying parked.
      feed.end();
    } else if (!feed.push(std::move(chunk))) {
      return;
    }
    made();
    if (last) return;
  }
}

}  // namespace vk::framework::bridge
