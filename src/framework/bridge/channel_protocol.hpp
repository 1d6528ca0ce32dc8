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
#include <chrono>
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
#include "framework/backend.hpp"
#include "framework/invocation.hpp"

namespace vk::framework::bridge {

// The most an answer or event hands the page in one message; a longer one
// goes in pieces the page asks for one at a time, so the main loop runs
// between them.
inline constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
// The largest body a command accepts (a document's text).
inline constexpr std::size_t kMaxCommandBodyBytes = std::size_t{64} << 20;
// The largest call text taken, in parts: twice the largest body, for the
// escapes of its JSON.
inline constexpr std::size_t kMaxCallBytes = 2 * kMaxCommandBodyBytes;
// The UTF-16 units of one part of a large call, as the channel script
// (channel.js, its `kPart`) cuts it.
inline constexpr std::size_t kCallPartUnits = 262144;
// The most bytes one part of a large call holds: its units, each at most
// three bytes of UTF-8, and its marker.
inline constexpr std::size_t kCallPartBytes = std::size_t{3} * kCallPartUnits + 1;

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

// How long a page may take no piece of a streamed answer while its producer
// waits before it counts as stalled: the stream is then cancelled.
inline constexpr std::chrono::milliseconds kPageStall = std::chrono::seconds(60);
// The most a window holds for its page's events at once (PageEvents).
inline constexpr std::size_t kEventStoreBytes = std::size_t{128} << 20;

// A text a page takes in pieces (a large answer or event): its chunks, the
// concatenation of which is the text, each ending at a character's end. A
// whole text has every chunk at once; a streamed one gets them from one
// producer thread, which is held back while kAheadBytes or more wait to be
// taken, so the text is never whole here, and stopped when the page has
// taken no piece for `stall` (the feed is then cancelled). Thread-safe: one
// producer, and `take` from the main thread.
class PieceFeed {
 public:
  static constexpr std::size_t kAheadBytes = std::size_t{4} << 20;

  using Chunk = std::shared_ptr<const std::string>;

  explicit PieceFeed(std::chrono::milliseconds stall = kPageStall);
  explicit PieceFeed(std::vector<Chunk> chunks);
  PieceFeed(const PieceFeed&) = delete;
  PieceFeed& operator=(const PieceFeed&) = delete;

  // Producer: adds a chunk once fewer than kAheadBytes wait (blocking until
  // then, until cancelled, or until no piece has been taken for `stall`,
  // which cancels the feed). False (the chunk dropped) once the feed is
  // cancelled: the producer stops.
  bool push(std::string chunk);
  // Producer: no chunk follows.
  void end();
  // Nobody takes the text any more: the producer is released, the chunks
  // dropped.
  void cancel();
  // The feed was cancelled because the page took nothing for `stall`.
  [[nodiscard]] bool stalled() const;

  // "+" and the next piece (at most kPieceBytes, never cut inside a
  // character), or "=" and the last one; none while no byte is ready.
  [[nodiscard]] std::optional<std::string> take();

 private:
  const std::chrono::milliseconds stall_ = kPageStall;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Chunk> chunks_;
  std::size_t at_ = 0;
  // Bytes of the chunks not yet taken (a streamed text's).
  std::size_t waiting_ = 0;
  // When the page last took a piece (or the feed began).
  std::chrono::steady_clock::time_point taken_at_ = std::chrono::steady_clock::now();
  bool ended_ = false;
  bool cancelled_ = false;
  bool stalled_ = false;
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
// waits here, and is answered once the piece is. Event texts are counted
// (`event_bytes`) while kept. Main thread only.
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
  // that page is no longer the one shown. `event_bytes`: the text is an
  // event's, of that many bytes.
  [[nodiscard]] std::optional<std::uint64_t> add(std::shared_ptr<PieceFeed> feed,
                                                 std::uint64_t page, std::size_t event_bytes = 0);

  // Answers a request of page `page` with the next piece of text `id`, now
  // or once it is made; kNoPiece for an id not held, one made for another
  // page, or one with a request already waiting.
  void request(std::uint64_t id, std::uint64_t page, PieceReply reply);

  // A piece of `feed` may be ready for a request waiting for one.
  void made(const PieceFeed* feed);

  // Drops every text as `turn_page` does, the page staying.
  void clear();
  // Drops the text of `feed` (cancelled: nobody will take the rest); a
  // request waiting for it is answered kNoPiece.
  void drop(const PieceFeed* feed);

  // The bytes of the event texts kept.
  [[nodiscard]] std::size_t event_bytes() const noexcept { return event_bytes_; }
  // How many pieces the pages have taken so far.
  [[nodiscard]] std::uint64_t taken() const noexcept { return taken_; }
  // `taken` is called after each piece a page takes (it may add texts).
  void on_taken(std::function<void()> taken) { on_taken_ = std::move(taken); }

  // Tests: `kept` is called with the id of every text kept from now on.
  void on_kept(std::function<void(std::uint64_t id)> kept) { kept_ = std::move(kept); }

 private:
  struct Text {
    std::shared_ptr<PieceFeed> feed;
    PieceReply reply;
    std::size_t event_bytes = 0;
  };
  using Texts = std::map<std::uint64_t, Text>;

  void serve(Texts::iterator at);
  // Removes the text (its producer stops) and answers its request kNoPiece.
  void erase(Texts::iterator at);
  std::uint64_t new_id();

  Texts texts_;
  std::uint64_t page_ = 0;
  std::uint64_t next_id_ = 1;
  std::size_t event_bytes_ = 0;
  std::uint64_t taken_ = 0;
  std::function<void()> on_taken_;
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
// The bytes of that event's text ("[name,payload]"); the page takes it in
// pieces when they are more than kPieceBytes. Pure.
[[nodiscard]] std::size_t event_text_bytes(std::string_view event, std::string_view payload);

// The event a window hands its page, before any later one, once the page
// takes again after the window dropped events for it; its payload is
// {"count": N}, the number dropped.
inline constexpr std::string_view kEventsLost = "vk://events-lost";

// A window's events on their way to the page it shows, within what the
// window may hold for them (Limits::bytes): the text of every large event
// kept in the store until the page has taken it, and every event's script
// handed to the web engine until the page has dispatched its event (a page
// whose script is stuck keeps them queued in its web process). One event
// alone always goes, however large. An event beyond the bound is dropped,
// and so is every later one until the page takes again (a piece, or an
// event dispatched); the page then gets kEventsLost with the number
// dropped, before any later event. Within the bound every event is kept,
// however long the page takes nothing. Nothing here waits, and no producer
// waits for it. Main thread only.
class PageEvents {
 public:
  struct Limits {
    std::size_t bytes = kEventStoreBytes;
  };
  // Called once the page has dispatched the event of a script handed over,
  // or the script could not run. Main thread.
  using Ran = UniqueFunction<void()>;
  // Hands a script to the channel script's world of the page now shown.
  using Send = std::function<void(const std::string& script, Ran ran)>;

  // What the window holds for its page's events.
  struct Held {
    // The event texts kept in the store and the scripts not yet run.
    std::size_t bytes = 0;
    // The most `bytes` reached since the page committed.
    std::size_t most_bytes = 0;
    // Scripts handed to the web engine and not yet run.
    std::size_t scripts = 0;
    // Events dropped and not yet told to the page.
    std::uint64_t lost = 0;
  };

  // `store` outlives this.
  PageEvents(PieceStore& store, Limits limits, Send send);
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // An event for the page now shown: sent when it fits, otherwise dropped.
  void deliver(std::string_view event, const std::shared_ptr<const std::string>& payload);
  // The page took a piece: it takes again. Call after each piece taken.
  void taken();
  // Another page has committed, or the window has gone: the scripts still
  // out are no longer counted (their page is gone), nor are the events lost
  // for it.
  void turn_page();
  [[nodiscard]] Held held() const noexcept;

 private:
  void send(std::string_view event, const std::shared_ptr<const std::string>& payload);
  void ran(std::size_t bytes, std::uint64_t page);
  // The page takes again: it is told of the events lost, if any, first.
  void progress();

  PieceStore& store_;
  const Limits limits_;
  Send send_;
  // Lets the scripts' answers that come after this has gone do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::uint64_t page_ = 0;
  std::size_t script_bytes_ = 0;
  std::size_t scripts_ = 0;
  std::size_t most_bytes_ = 0;
  std::uint64_t lost_ = 0;
  bool dropping_ = false;
};

// Producer of a streamed answer: puts "1" and then each piece of `stream`
// into `feed`, calling `made` after each, until the stream ends (then the
// feed is ended) or the feed is cancelled. Blocking; never on the main
// thread.
void feed_stream(PieceFeed& feed, AnswerStream& stream, const std::function<void()>& made);

}  // namespace vk::framework::bridge
