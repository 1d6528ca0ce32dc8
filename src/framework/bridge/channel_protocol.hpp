#pragma once
// The native side of the channel script's protocol (channel.js beside this
// header), for any back end whose web engine offers a script-message channel
// with replies. Toolkit-free: a back end supplies the channel and the main
// thread; this says what goes over it.
//
// Messages from the channel script, by their first character:
//   "{"     a whole call's text (the page bridge's JSON.stringify);
//   "+"     a part of a large call, more to follow;
//   "="     the last part of a large call;
//   "<id"   a request for the next piece of the large text `id`.
// Replies to a call: "1" and the result's JSON, "0" and the error's JSON, or,
// for a text longer than kPieceBytes, "*" and the id of the text kept in a
// PieceStore, which the channel script then takes piece by piece. A piece
// request is answered "+" and a piece, "=" and the last piece, or "!" when
// the id is not held.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_function.hpp"
#include "framework/invocation.hpp"

namespace vk::framework::bridge {

// The most an answer or event hands the page in one message; a longer one
// goes in pieces the page asks for one at a time, so the main loop runs
// between them.
inline constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
// The largest call text taken, in parts: twice the largest body a command
// accepts (64 MiB), for the escapes of its JSON.
inline constexpr std::size_t kMaxCallBytes = std::size_t{128} << 20;
// The most bytes one part of a large call holds: the channel script's
// 262144 UTF-16 units, each at most three bytes of UTF-8, and its marker.
inline constexpr std::size_t kCallPartBytes = std::size_t{3} * 262144 + 1;

inline constexpr std::string_view kCallTooLarge = "the call is too large";
inline constexpr std::string_view kWindowClosed = "the window is closed";
// The answer to a call that came while too many were waiting to be read.
inline constexpr std::string_view kTooManyCallsWaiting = "too many calls waiting";
// The reply to a piece request for an id not held.
inline constexpr std::string_view kNoPiece = "!";

enum class MessageKind { WholeCall, CallPart, LastPart, PieceRequest, Invalid };

// The kind of a message by its first character. Pure.
[[nodiscard]] MessageKind message_kind(std::string_view message) noexcept;

// The id a piece request ("<" and decimal digits) names; 0, which no text
// has, when the digits are malformed or out of range. Pure.
[[nodiscard]] std::uint64_t piece_request_id(std::string_view message) noexcept;

// A JSON string literal of `text` (an ill-formed byte replaced). Pure.
[[nodiscard]] std::string json_string(std::string_view text);

// A text a page takes in pieces (a large answer or event): its chunks, the
// concatenation of which is the text, each ending at a character's end. A
// whole text has every chunk at once; a streamed one gets them from one
// producer thread, which is held back while kAheadBytes or more wait to be
// taken, so the text is never whole here. Thread-safe: one producer, and
// `take` from the main thread.
class PieceFeed {
 public:
  static constexpr std::size_t kAheadBytes = std::size_t{4} << 20;

  using Chunk = std::shared_ptr<const std::string>;

  PieceFeed() = default;
  explicit PieceFeed(std::vector<Chunk> chunks);
  PieceFeed(const PieceFeed&) = delete;
  PieceFeed& operator=(const PieceFeed&) = delete;

  // Producer: adds a chunk once fewer than kAheadBytes wait (blocking until
  // then, or until cancelled). False (the chunk dropped) once the feed is
  // cancelled: the producer stops.
  bool push(std::string chunk);
  // Producer: no chunk follows.
  void end();
  // Nobody takes the text any more: the producer is released, the chunks
  // dropped.
  void cancel();

  // "+" and the next piece (at most kPieceBytes, never cut inside a
  // character), or "=" and the last one; none while no byte is ready.
  [[nodiscard]] std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Chunk> chunks_;
  std::size_t at_ = 0;
  // Bytes of the chunks not yet taken (a streamed text's).
  std::size_t waiting_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
};

// Answers one piece request with its text, once. Dropping it unanswered is
// the back end's affair (its reply object is released).
using PieceReply = UniqueFunction<void(std::string)>;

// The texts a window's pages take in pieces, by id. Each text belongs to the
// page (the commit) it was made for: `turn_page` at every commit drops them
// all (their producers stop), a text made for a page that has gone is never
// kept, and a request is served only when it comes from the page the text
// was made for. Ids are drawn from the random source where it answers
// (unique within the store, never 0), so one page cannot guess another's;
// the page check holds without them. A request for a piece not yet made
// waits here, and is answered once the piece is. Main thread only.
class PieceStore {
 public:
  PieceStore() = default;
  PieceStore(const PieceStore&) = delete;
  PieceStore& operator=(const PieceStore&) = delete;
  ~PieceStore();

  // The page now shown: counts the commits, 0 before the first.
  [[nodiscard]] std::uint64_t page() const noexcept { return page_; }
  // Another page has committed: drops every text (their producers stop) and
  // answers the requests waiting with kNoPiece.
  void turn_page();

  // Keeps `feed` for `page` and gives its id; none, the feed cancelled, when
  // that page is no longer the one shown.
  [[nodiscard]] std::optional<std::uint64_t> add(std::shared_ptr<PieceFeed> feed,
                                                 std::uint64_t page);

  // Answers a request of page `page` with the next piece of text `id`, now
  // or once it is made; kNoPiece for an id not held, one made for another
  // page, or one with a request already waiting.
  void request(std::uint64_t id, std::uint64_t page, PieceReply reply);

  // A piece of `feed` may be ready for a request waiting for one.
  void made(const PieceFeed* feed);

  // Drops every text as `turn_page` does, the page staying.
  void clear();

  // Tests: `kept` is called with the id of every text kept from now on.
  void on_kept(std::function<void(std::uint64_t id)> kept) { kept_ = std::move(kept); }

 private:
  struct Text {
    std::shared_ptr<PieceFeed> feed;
    PieceReply reply;
  };

  void serve(std::map<std::uint64_t, Text>::iterator at);
  std::uint64_t new_id();

  std::map<std::uint64_t, Text> texts_;
  std::uint64_t page_ = 0;
  std::uint64_t next_id_ = 1;
  std::function<void(std::uint64_t)> kept_;
};

// The text a call is answered with once its page has gone (nobody reads it).
inline constexpr std::string_view kPageGone = "the page has gone";

// The reply to a call of page `page`: "1" (ok) or "0" and `json` when it
// fits in one message; otherwise "*" and the id of the text now kept in
// `store` for that page. When that page has gone, an error of kPageGone and
// nothing kept; a null store (the window gone): the whole text all the same.
// Main thread.
[[nodiscard]] std::string call_reply(bool ok, std::string json, PieceStore* store,
                                     std::uint64_t page);

// The script, for the channel script's world, that hands an event to the
// page now shown as "[name,payload]": whole when small, otherwise as the id
// of the text now kept in `store` for that page (the payload itself kept,
// not copied). An empty payload is null. Main thread.
[[nodiscard]] std::string event_script(std::string_view event,
                                       const std::shared_ptr<const std::string>& payload,
                                       PieceStore& store);

// Producer of a streamed answer: puts "1" and then each piece of `stream`
// into `feed`, calling `made` after each, until the stream ends (then the
// feed is ended) or the feed is cancelled. Blocking; never on the main
// thread.
void feed_stream(PieceFeed& feed, AnswerStream& stream, const std::function<void()>& made);

}  // namespace vk::framework::bridge
