#include "framework/bridge/channel_protocol.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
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
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return id;
}

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- PieceFeed ---

PieceFeed::PieceFeed(std::vector<Chunk> chunks) : ended_(true) {
  for (Chunk& chunk : chunks) chunks_.push_back(std::move(chunk));
}

bool PieceFeed::push(std::string chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Bounded by the page: it takes pieces until it has all, or the feed is
  // cancelled when the page goes.
  room_.wait(lock, [this] { return cancelled_ || waiting_ < kAheadBytes; });
  if (cancelled_) return false;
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

std::optional<std::string> PieceFeed::take() {
  std::string piece = "+";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!chunks_.empty()) {
      const std::string& chunk = *chunks_.front();
      const std::size_t left = chunk.size() - at_;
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
        waiting_ -= std::min(waiting_, chunk.size());
        chunks_.pop_front();
        at_ = 0;
      }
      if (full) break;
    }
    if (chunks_.empty() && ended_) {
      piece[0] = '=';
    } else if (piece.size() == 1) {
      return std::nullopt;
    }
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
    if (platform::fill_random(random)) std::memcpy(&id, random.data(), sizeof id);
    if (id != 0 && !texts_.contains(id)) return id;
  }
}

std::optional<std::uint64_t> PieceStore::add(std::shared_ptr<PieceFeed> feed, std::uint64_t page) {
  if (page != page_) {
    feed->cancel();
    return std::nullopt;
  }
  const std::uint64_t id = new_id();
  texts_.emplace(id, Text{std::move(feed), PieceReply()});
  if (kept_) kept_(id);
  return id;
}

void PieceStore::request(std::uint64_t id, std::uint64_t page, PieceReply reply) {
  auto found = texts_.find(id);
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
  auto texts = std::move(texts_);
  texts_.clear();
  for (auto& [id, text] : texts) {
    text.feed->cancel();
    if (text.reply) text.reply(std::string(kNoPiece));
  }
}

void PieceStore::serve(std::map<std::uint64_t, Text>::iterator at) {
  Text& text = at->second;
  if (!text.reply) return;
  std::optional<std::string> piece = text.feed->take();
  if (!piece) return;
  PieceReply reply = std::move(text.reply);
  text.reply = PieceReply();
  if (piece->front() == '=') texts_.erase(at);
  reply(std::move(*piece));
}

// --- Replies and events ---

std::string call_reply(bool ok, std::string json, PieceStore* store, std::uint64_t page) {
  if (store != nullptr && page != store->page()) return "0" + json_string(kPageGone);
  const std::string flag = ok ? "1" : "0";
  if (json.size() + 1 <= kPieceBytes || store == nullptr) return flag + json;
  std::vector<PieceFeed::Chunk> chunks;
  chunks.push_back(std::make_shared<const std::string>(flag));
  chunks.push_back(std::make_shared<const std::string>(std::move(json)));
  return "*" +
         std::to_string(*store->add(std::make_shared<PieceFeed>(std::move(chunks)), store->page()));
}

std::string event_script(std::string_view event, const std::shared_ptr<const std::string>& payload,
                         PieceStore& store) {
  std::string head = "[" + json_string(event) + ",";
  const std::string_view value = payload->empty() ? std::string_view("null") : *payload;
  std::string script = "window.__vkBridgeEvent&&window.__vkBridgeEvent(";
  if (head.size() + value.size() + 1 <= kPieceBytes) {
    head.append(value).append("]");
    script.append("false,").append(json_string(head)).append(");");
  } else {
    std::vector<PieceFeed::Chunk> chunks;
    chunks.push_back(std::make_shared<const std::string>(std::move(head)));
    chunks.push_back(payload);
    chunks.push_back(std::make_shared<const std::string>("]"));
    const std::uint64_t id =
        *store.add(std::make_shared<PieceFeed>(std::move(chunks)), store.page());
    script.append("true,\"").append(std::to_string(id)).append("\");");
  }
  return script;
}

void feed_stream(PieceFeed& feed, AnswerStream& stream, const std::function<void()>& made) {
  if (!feed.push("1")) return;
  for (;;) {
    std::string chunk = stream.next();
    const bool last = chunk.empty();
    if (last) {
      feed.end();
    } else if (!feed.push(std::move(chunk))) {
      return;
    }
    made();
    if (last) return;
  }
}

}  // namespace vk::framework::bridge
