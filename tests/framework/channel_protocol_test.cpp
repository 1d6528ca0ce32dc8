// The native side of the page bridge's channel (framework/bridge/
// channel_protocol.hpp) without a window: large texts in pieces, the store
// that hands them out, streamed answers and the replies, and a window's
// events within what it holds for its page, the page played by the test.
#include "framework/bridge/channel_protocol.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/bridge/bridge_scripts.hpp"
#include "support/wait.hpp"

namespace vk::framework::bridge {
namespace {

// Characters of one to four bytes in UTF-8, so a cut inside one shows.
constexpr std::string_view kUnit = "a\u00e9\u20ac\U0001F600";

std::string units(std::size_t count) {
  std::string text;
  text.reserve(count * kUnit.size());
  for (std::size_t i = 0; i < count; ++i) text.append(kUnit);
  return text;
}

// Every piece of `feed` until the last, or none when one is not ready.
std::optional<std::vector<std::string>> take_all(PieceFeed& feed) {
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = feed.take();
    if (!piece) return std::nullopt;
    pieces.push_back(*piece);
    if (piece->front() == '=') return pieces;
  }
}

bool starts_a_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

TEST(ChannelProtocol, MessagesAreToldApartByTheirFirstCharacter) {
  struct Case {
    std::string_view message;
    MessageKind kind;
    std::uint64_t piece;
  };
  const Case cases[] = {
      {R"({"cmd":"x"})", MessageKind::WholeCall, 0},
      {"+{\"cmd\"", MessageKind::CallPart, 0},
      {"=:1}", MessageKind::LastPart, 0},
      {"<17", MessageKind::PieceRequest, 17},
      {"<18446744073709551615", MessageKind::PieceRequest, 18446744073709551615ULL},
      {"<18446744073709551616", MessageKind::PieceRequest, 0},
      {"<", MessageKind::PieceRequest, 0},
      {"<1x", MessageKind::PieceRequest, 0},
      {"< 1", MessageKind::PieceRequest, 0},
      {"<-1", MessageKind::PieceRequest, 0},
      {"", MessageKind::Invalid, 0},
      {"[1]", MessageKind::Invalid, 0},
      {"*3", MessageKind::Invalid, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_kind(c.message), c.kind) << c.message;
    EXPECT_EQ(piece_request_id(c.message), c.piece) << c.message;
  }
}

// A whole text goes in pieces of at most kPieceBytes, each ending at a
// character's end, which joined are the text; only the last is marked "=".
TEST(ChannelProtocol, AWholeTextGoesInPiecesCutBetweenCharacters) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, (kPieceBytes / kUnit.size()) + 1,
                                  std::size_t{3} * kPieceBytes / kUnit.size()}) {
    const std::string text = units(count);
    PieceFeed feed(
        {std::make_shared<const std::string>("1"), std::make_shared<const std::string>(text)});
    auto pieces = take_all(feed);
    ASSERT_TRUE(pieces) << count;
    std::string joined;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      const std::string& piece = (*pieces)[i];
      EXPECT_EQ(piece.front(), i + 1 == pieces->size() ? '=' : '+');
      EXPECT_LE(piece.size() - 1, kPieceBytes);
      if (piece.size() > 1) {
        EXPECT_TRUE(starts_a_character(piece[1]));
      }
      joined.append(piece, 1);
    }
    EXPECT_EQ(joined, "1" + text);
  }
}

// A streamed text is never whole here: its producer is held back while
// kAheadBytes wait, goes on as pieces are taken, and stops once cancelled.
TEST(ChannelProtocol, AStreamIsHeldBackAndStopsWhenCancelled) {
  PieceFeed feed;
  std::atomic<std::size_t> pushed{0};
  std::atomic<bool> stopped{false};
  const std::string chunk(std::size_t{1} << 20, 'x');
  std::thread producer([&] {
    while (feed.push(chunk)) ++pushed;
    stopped = true;
  });
  ASSERT_TRUE(testing::wait_until([&] { return pushed.load() == PieceFeed::kAheadBytes >> 20; }));
  EXPECT_EQ(pushed.load(), PieceFeed::kAheadBytes >> 20);
  // Taking a mebibyte's worth of pieces makes room for one more chunk.
  for (std::size_t taken = 0; taken < chunk.size();) taken += feed.take()->size() - 1;
  ASSERT_TRUE(
      testing::wait_until([&] { return pushed.load() == (PieceFeed::kAheadBytes >> 20) + 1; }));
  feed.cancel();
  testing::join_within(producer, "the producer of a cancelled feed");
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(feed.push("more"));
}

// A page that takes nothing for the stall's length stops the stream: its
// producer is released (push false), what it held is dropped, and the
// feed tells why.
TEST(ChannelProtocol, AStreamWhosePageTakesNothingIsCancelledAtTheStall) {
  PieceFeed feed(std::chrono::milliseconds(20));
  std::atomic<std::size_t> pushed{0};
  const std::string chunk(std::size_t{1} << 20, 'x');
  std::thread producer([&] {
    while (feed.push(chunk)) ++pushed;
  });
  testing::join_within(producer, "the producer of a stalled feed");
  EXPECT_EQ(pushed.load(), PieceFeed::kAheadBytes >> 20);
  EXPECT_TRUE(feed.stalled());
  EXPECT_FALSE(feed.take());
  EXPECT_FALSE(feed.push("more"));

  // Cancelled by its page's going instead, it has not stalled.
  PieceFeed gone;
  gone.cancel();
  EXPECT_FALSE(gone.push("more"));
  EXPECT_FALSE(gone.stalled());
}

struct Stream final : AnswerStream {
  explicit Stream(std::vector<std::string> pieces) : pieces(std::move(pieces)) {}
  std::string next() override {
    if (at == pieces.size()) return {};
    return pieces[at++];
  }
  std::vector<std::string> pieces;
  std::size_t at = 0;
};

TEST(ChannelProtocol, AStreamedAnswerIsOkAndEndsWithItsStream) {
  PieceFeed feed;
  Stream stream({"[", "\"a\"", "]"});
  int made = 0;
  feed_stream(feed, stream, [&made] { ++made; });
  EXPECT_EQ(made, 4);
  auto pieces = take_all(feed);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(*pieces, std::vector<std::string>{"=1[\"a\"]"});
}

// The store answers a request now, or once the piece is made; an id it does
// not hold, a second request for one id and every request waiting when it is
// cleared get "!"; clearing stops the producers.
TEST(ChannelProtocol, TheStoreAnswersEachRequestOnce) {
  PieceStore store;
  store.turn_page();
  const std::uint64_t page = store.page();
  std::vector<std::string> replies;
  auto reply = [&replies](std::string text) { replies.push_back(std::move(text)); };

  const auto whole = store.add(std::make_shared<PieceFeed>(std::vector<PieceFeed::Chunk>{
                                   std::make_shared<const std::string>("small")}),
                               page);
  ASSERT_TRUE(whole);
  store.request(*whole, page, reply);
  store.request(*whole, page, reply);
  store.request(0, page, reply);
  EXPECT_EQ(replies, (std::vector<std::string>{"=small", "!", "!"}));

  replies.clear();
  auto streamed = std::make_shared<PieceFeed>();
  const auto id = store.add(streamed, page);
  ASSERT_TRUE(id);
  EXPECT_NE(*id, *whole);
  store.request(*id, page, reply);
  store.request(*id, page, reply);
  EXPECT_EQ(replies, std::vector<std::string>{"!"});
  ASSERT_TRUE(streamed->push("part"));
  store.made(streamed.get());
  EXPECT_EQ(replies, (std::vector<std::string>{"!", "+part"}));
  store.request(*id, page, reply);
  store.clear();
  EXPECT_EQ(replies, (std::vector<std::string>{"!", "+part", "!"}));
  EXPECT_FALSE(streamed->push("after"));
}

// A text belongs to the page it was made for: the next commit drops it (and
// answers the request waiting), one made for a page that has gone is never
// kept (its producer stopped), and no other page is served it, whatever id
// it asks for.
TEST(ChannelProtocol, ATextIsServedOnlyToThePageItWasMadeFor) {
  PieceStore store;
  store.turn_page();
  const std::uint64_t first = store.page();
  std::vector<std::string> replies;
  auto reply = [&replies](std::string text) { replies.push_back(std::move(text)); };
  auto streamed = std::make_shared<PieceFeed>();
  const auto waiting = store.add(streamed, first);
  ASSERT_TRUE(waiting);
  store.request(*waiting, first, reply);
  const std::string large(kPieceBytes, 'x');
  const std::string answer = call_reply(true, large, &store, first);
  ASSERT_EQ(answer.front(), '*');
  const std::uint64_t kept = std::stoull(answer.substr(1));
  // Another page asks for it before the window has seen its commit.
  store.request(kept, first + 1, reply);
  EXPECT_EQ(replies, std::vector<std::string>{"!"});

  store.turn_page();
  const std::uint64_t second = store.page();
  EXPECT_NE(second, first);
  EXPECT_EQ(replies, (std::vector<std::string>{"!", "!"}));
  EXPECT_FALSE(streamed->push("after"));
  store.request(kept, second, reply);
  EXPECT_EQ(replies.back(), "!");

  // Late: an answer, an event's pieces and a stream for the page before.
  EXPECT_EQ(call_reply(true, large, &store, first), "0\"the page has gone\"");
  EXPECT_EQ(call_reply(true, "[]", &store, first), "0\"the page has gone\"");
  auto late = std::make_shared<PieceFeed>();
  EXPECT_FALSE(store.add(late, first));
  EXPECT_FALSE(late->push("more"));
  for (std::uint64_t id = 0; id < 64; ++id) {
    store.request(id, second, reply);
    EXPECT_EQ(replies.back(), "!") << id;
  }
}

TEST(ChannelProtocol, ACallIsAnsweredWholeWhenSmallAndByIdWhenLarge) {
  PieceStore store;
  const std::uint64_t page = store.page();
  EXPECT_EQ(call_reply(true, "[1]", &store, page), "1[1]");
  EXPECT_EQ(call_reply(false, "\"no\"", &store, page), "0\"no\"");
  const std::string large(kPieceBytes, 'x');
  const std::string reply = call_reply(true, large, &store, page);
  ASSERT_EQ(reply.front(), '*');
  std::string joined;
  for (;;) {
    std::optional<std::string> piece;
    store.request(std::stoull(reply.substr(1)), page, [&piece](std::string text) { piece = text; });
    ASSERT_TRUE(piece);
    ASSERT_NE(piece->front(), '!');
    joined.append(*piece, 1);
    if (piece->front() == '=') break;
  }
  EXPECT_EQ(joined, "1" + large);
  EXPECT_EQ(call_reply(true, large, nullptr, page), "1" + large);
}

TEST(ChannelProtocol, AnEventGoesWholeWhenSmallAndByIdWhenLarge) {
  PieceStore store;
  EXPECT_EQ(event_script("ping", std::make_shared<const std::string>("{\"a\":1}"), store),
            R"(window.__vkBridgeEvent&&window.__vkBridgeEvent(false,"[\"ping\",{\"a\":1}]");)");
  EXPECT_EQ(event_script("ping", std::make_shared<const std::string>(""), store),
            R"(window.__vkBridgeEvent&&window.__vkBridgeEvent(false,"[\"ping\",null]");)");
  const auto payload = std::make_shared<const std::string>("\"" + units(kPieceBytes) + "\"");
  const std::string script = event_script("big", payload, store);
  const std::string prefix = "window.__vkBridgeEvent&&window.__vkBridgeEvent(true,\"";
  ASSERT_TRUE(script.starts_with(prefix)) << script.substr(0, 80);
  const std::uint64_t id = std::stoull(script.substr(prefix.size()));
  std::string joined;
  for (;;) {
    std::optional<std::string> piece;
    store.request(id, store.page(), [&piece](std::string text) { piece = text; });
    ASSERT_TRUE(piece);
    ASSERT_NE(piece->front(), '!');
    joined.append(*piece, 1);
    if (piece->front() == '=') break;
  }
  EXPECT_EQ(joined, "[\"big\"," + *payload + "]");
}

// A stalled stream's text leaves the store: the request waiting for it, and
// any later one, is answered "!" (the page's call is then rejected).
TEST(ChannelProtocol, ADroppedTextAnswersItsRequests) {
  PieceStore store;
  store.turn_page();
  const std::uint64_t page = store.page();
  std::vector<std::string> replies;
  auto reply = [&replies](std::string text) { replies.push_back(std::move(text)); };
  auto feed = std::make_shared<PieceFeed>();
  const auto id = store.add(feed, page);
  ASSERT_TRUE(id);
  store.request(*id, page, reply);
  store.drop(feed.get());
  store.request(*id, page, reply);
  EXPECT_EQ(replies, (std::vector<std::string>{"!", "!"}));
  EXPECT_FALSE(feed->push("more"));
}

// --- A window's events (PageEvents) ---

// What a script hands the page: the event's name, with the payload for the
// events-lost event; "large" for an event that went by id.
std::string sent_event(const std::string& script) {
  const std::string whole = "window.__vkBridgeEvent&&window.__vkBridgeEvent(false,";
  if (!script.starts_with(whole)) return "large";
  const auto literal = script.substr(whole.size(), script.size() - whole.size() - 2);
  const auto event = nlohmann::json::parse(nlohmann::json::parse(literal).get<std::string>());
  const auto name = event.at(0).get<std::string>();
  return name == kEventsLost ? name + " " + event.at(1).dump() : name;
}

// The id in an event's script when it went by id; 0 when it went whole.
std::uint64_t id_in(const std::string& script) {
  const std::string prefix = "window.__vkBridgeEvent&&window.__vkBridgeEvent(true,\"";
  if (!script.starts_with(prefix)) return 0;
  return std::stoull(script.substr(prefix.size()));
}

// The store of a page and its events within 1 MiB; what they sent the page,
// in order, and the scripts the page has not run yet.
struct PageFixture {
  static constexpr std::size_t kBound = std::size_t{1} << 20;
  PieceStore store;
  std::vector<std::string> sent;
  std::vector<std::uint64_t> ids;
  std::vector<PageEvents::Ran> unrun;
  PageEvents events{store, PageEvents::Limits{kBound},
                    [this](const std::string& script, PageEvents::Ran ran) {
                      sent.push_back(sent_event(script));
                      ids.push_back(id_in(script));
                      unrun.push_back(std::move(ran));
                    }};

  PageFixture() {
    store.turn_page();
    store.on_taken([this] { events.taken(); });
  }

  // An event whose payload, a JSON string, has `bytes` (over kPieceBytes:
  // taken in pieces).
  void deliver(std::string_view name, std::size_t bytes) {
    events.deliver(name,
                   std::make_shared<const std::string>("\"" + std::string(bytes - 2, 'x') + "\""));
  }
  // Takes `count` pieces of the text `id` (all of them: 0); the replies.
  std::vector<std::string> take(std::uint64_t id, std::size_t count = 0) {
    std::vector<std::string> replies;
    for (std::size_t n = 0; count == 0 || n < count; ++n) {
      store.request(id, store.page(), [&replies](std::string text) { replies.push_back(text); });
      if (replies.empty() || replies.back().front() != '+') break;
    }
    return replies;
  }
  // The page runs the scripts handed to it so far.
  void run() {
    auto scripts = std::move(unrun);
    unrun.clear();
    for (auto& ran : scripts) ran();
  }
};

constexpr std::size_t kLargeEvent = std::size_t{600} << 10;
constexpr std::size_t kSmallEvent = std::size_t{200} << 10;

// A page that takes nothing keeps what fits the window's bound, large
// events (kept in the store) and small ones (queued to the page) alike; what
// comes beyond is dropped, small events that would fit included, until the
// page takes again, and the page is then told how many before any later
// event. Whatever the page does meanwhile, the window never holds more than
// the bound; one event alone always goes.
TEST(ChannelProtocol, EventsBeyondTheBoundAreDroppedAndThePageIsTold) {
  struct Case {
    const char* name;
    std::size_t bytes;
    // How the page takes again: a piece of the first event, or the scripts
    // handed to it run.
    bool by_piece;
  };
  for (const Case& c : {Case{"large", kLargeEvent, true}, Case{"small", kSmallEvent, false}}) {
    SCOPED_TRACE(c.name);
    PageFixture page;
    const std::size_t fit = c.bytes == kLargeEvent ? 1 : 5;
    for (std::size_t i = 0; i < fit + 3; ++i) page.deliver("e", c.bytes);
    page.deliver("tiny", 10);
    EXPECT_EQ(page.sent, std::vector<std::string>(fit, c.bytes == kLargeEvent ? "large" : "e"));
    EXPECT_EQ(page.events.held().lost, 4U);
    EXPECT_LE(page.events.held().most_bytes, PageFixture::kBound);
    EXPECT_GT(page.events.held().bytes, PageFixture::kBound - c.bytes - 1024);

    if (c.by_piece) {
      ASSERT_EQ(page.take(page.ids[0], 1).size(), 1U);
    } else {
      page.run();
    }
    page.deliver("after", 10);
    std::vector<std::string> expected(fit, c.bytes == kLargeEvent ? "large" : "e");
    expected.push_back(std::string(kEventsLost) + " {\"count\":4}");
    expected.emplace_back("after");
    EXPECT_EQ(page.sent, expected);
    EXPECT_EQ(page.events.held().lost, 0U);
  }

  PageFixture alone;
  alone.deliver("huge", PageFixture::kBound * 2);
  EXPECT_EQ(alone.sent, std::vector<std::string>{"large"});
}

// Every script counts until the page has run it, and a large event's text
// until the page has taken it; a new page starts with nothing held and no
// loss to tell, and a script of the page before that runs late changes
// nothing.
TEST(ChannelProtocol, AWindowCountsWhatItHoldsForItsPageUntilThePageHasIt) {
  PageFixture page;
  page.deliver("big", kLargeEvent);
  page.deliver("small", 10);
  const PageEvents::Held held = page.events.held();
  EXPECT_EQ(held.scripts, 2U);
  EXPECT_GT(held.bytes, event_text_bytes("big", std::string(kLargeEvent, 'x')));

  page.take(page.ids[0]);
  EXPECT_LT(page.events.held().bytes, 1024U);
  page.run();
  EXPECT_EQ(page.events.held().bytes, 0U);
  EXPECT_EQ(page.events.held().scripts, 0U);

  for (int i = 0; i < 8; ++i) page.deliver("e", kSmallEvent);
  ASSERT_GT(page.events.held().lost, 0U);
  auto late = std::move(page.unrun);
  page.store.turn_page();
  page.events.turn_page();
  EXPECT_EQ(page.events.held().bytes, 0U);
  EXPECT_EQ(page.events.held().lost, 0U);
  for (auto& ran : late) ran();
  EXPECT_EQ(page.events.held().scripts, 0U);
  page.deliver("next", 10);
  EXPECT_EQ(page.sent.back(), "next");
}

// The window takes a large call's parts by the size the channel script cuts
// them to: the script's number is the header's.
TEST(ChannelScript, CutsCallsIntoThePartsTheWindowTakes) {
  const std::string_view script = channel_script();
  const std::string_view declaration = "var kPart = ";
  const std::size_t at = script.find(declaration);
  ASSERT_NE(at, std::string_view::npos);
  const std::size_t start = at + declaration.size();
  const std::size_t end = script.find(';', start);
  ASSERT_NE(end, std::string_view::npos);
  EXPECT_EQ(script.substr(start, end - start), std::to_string(kCallPartUnits));
}

}  // namespace
}  // namespace vk::framework::bridge
