// Fuzz entry: the messages a page sends on the window's channel
// (framework/bridge/channel_protocol.hpp), read as the back end reads them,
// and a window's store of pieces driven by them. The input is cut at
// newlines; every line is read as a message, then acts on one store:
//   "<" and digits   a request of the page now shown, for the text with that
//                    number when one was kept under it (the n-th kept, from
//                    1), else for the id as written;
//   ">" and digits   the same from the page before (gone);
//   "w" or "s", a digit d and text
//                    a text made of the text repeated 2^d times (at most
//                    a little over one piece, and 600 KiB for the whole
//                    input) kept for the page now shown, whole ("w")
//                    or streamed ("s": kept with no chunk yet);
//   "m"              the next chunk of the latest streamed text made (its
//                    end once all are);
//   "o" ...          a whole text kept for the page before: refused;
//   "r" or "R", a digit d and text
//                    a call's reply ("1" and the text repeated as above),
//                    for the page now shown ("r") or the one before ("R");
//   "p"              another page commits; "c": the store is cleared.
// Properties: a message's kind is its first character's, and a request
// names an id only when it is "<" and the decimal digits of one; every
// request is answered exactly once; a text is served only to requests of
// the page it was kept for, while that page is shown, in pieces of at most
// kPieceBytes, each whole characters when the text is UTF-8, which joined
// are the text; a reply for a page that has gone keeps nothing and says so;
// a JSON string written reads back as the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "framework/bridge/channel_protocol.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"

namespace {

namespace bridge = vk::framework::bridge;

// What a request got, and whether it was for a text of its own page.
struct Request {
  std::optional<std::string> reply;
  std::uint64_t page = 0;
  // The kept text asked for (an index of `kept`), if any.
  std::optional<std::size_t> text;
};

struct Kept {
  std::string text;
  std::uint64_t id = 0;
  std::uint64_t page = 0;
  std::string received;
  bool whole = false;
  std::shared_ptr<bridge::PieceFeed> feed;
  // A streamed text's chunks not yet made.
  std::vector<std::string> to_make;
  bool ended = false;
};

void check_parse(std::string_view message) {
  const bridge::MessageKind kind = bridge::message_kind(message);
  if (message.empty()) {
    VK_FUZZ_CHECK(kind == bridge::MessageKind::Invalid);
  } else {
    switch (message.front()) {
      case '{':
        VK_FUZZ_CHECK(kind == bridge::MessageKind::WholeCall);
        break;
      case '+':
        VK_FUZZ_CHECK(kind == bridge::MessageKind::CallPart);
        break;
      case '=':
        VK_FUZZ_CHECK(kind == bridge::MessageKind::LastPart);
        break;
      case '<':
        VK_FUZZ_CHECK(kind == bridge::MessageKind::PieceRequest);
        break;
      default:
        VK_FUZZ_CHECK(kind == bridge::MessageKind::Invalid);
    }
  }
  const std::uint64_t id = bridge::piece_request_id(message);
  if (id == 0) return;
  VK_FUZZ_CHECK(message.front() == '<');
  const std::string_view digits = message.substr(1);
  VK_FUZZ_CHECK(!digits.empty());
  VK_FUZZ_CHECK(
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
  const std::string written = std::to_string(id);
  const std::size_t zeros = digits.find_first_not_of('0');
  VK_FUZZ_CHECK(zeros != std::string_view::npos && digits.substr(zeros) == written);
}

// The text of a "w", "s", "o" or "r" line: its text 2^d times, at most a
// little over a piece (so that texts go in two pieces or more) and what is
// left of `budget`, which it takes.
std::string repeated(std::string_view line, std::size_t& budget) {
  if (line.size() < 2) return {};
  const unsigned digit = static_cast<unsigned char>(line[1]) % 21;
  const std::string_view unit = line.substr(2);
  if (unit.empty()) return {};
  const std::size_t count =
      std::min({std::size_t{1} << digit, (bridge::kPieceBytes + 4096) / unit.size() + 1,
                budget / unit.size()});
  budget -= count * unit.size();
  std::string text;
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) text.append(unit);
  return text;
}

// Cuts `text` into up to three chunks, each ending at a character's end.
std::vector<std::string> chunks_of(const std::string& text) {
  std::vector<std::string> chunks;
  std::size_t at = 0;
  for (std::size_t cut : {text.size() / 3, 2 * text.size() / 3, text.size()}) {
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    if (cut <= at) continue;
    chunks.push_back(text.substr(at, cut - at));
    at = cut;
  }
  return chunks;
}

class Model {
 public:
  void run(std::string_view line) {
    check_parse(line);
    if (line.empty()) return;
    switch (line.front()) {
      case '<':
      case '>':
        request(line);
        break;
      case 'w':
      case 's':
        keep(repeated(line, budget_), line.front() == 's', store_.page());
        break;
      case 'o':
        keep(repeated(line, budget_), false, store_.page() - 1);
        break;
      case 'm':
        make();
        break;
      case 'r':
      case 'R':
        reply(repeated(line, budget_), line.front() == 'R');
        break;
      case 'p':
        store_.turn_page();
        gone();
        break;
      case 'c':
        store_.clear();
        gone();
        break;
      default:
        break;
    }
  }

  // Every request answered once, the store emptied.
  void finish() {
    store_.clear();
    gone();
    for (const auto& request : requests_) VK_FUZZ_CHECK(request->reply.has_value());
  }

 private:
  void request(std::string_view line) {
    std::uint64_t id =
        bridge::piece_request_id(line.front() == '>' ? "<" + std::string(line.substr(1)) : line);
    auto request = std::make_shared<Request>();
    request->page = line.front() == '>' ? store_.page() - 1 : store_.page();
    if (id != 0 && id <= kept_.size()) {
      request->text = id - 1;
      id = kept_[id - 1].id;
    } else {
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].id == id) request->text = i;
      }
    }
    requests_.push_back(request);
    store_.request(id, request->page, [this, request](const std::string& piece) {
      VK_FUZZ_CHECK(!request->reply.has_value());
      request->reply = piece;
      served(*request, piece);
    });
  }

  void served(const Request& request, const std::string& piece) {
    if (piece == bridge::kNoPiece) return;
    VK_FUZZ_CHECK(piece.front() == '+' || piece.front() == '=');
    VK_FUZZ_CHECK(piece.size() <= bridge::kPieceBytes + 1);
    // Only a kept text is served, to its own page while it is shown.
    VK_FUZZ_CHECK(request.text.has_value());
    Kept& text = kept_[*request.text];
    VK_FUZZ_CHECK(request.page == text.page && text.page == store_.page());
    VK_FUZZ_CHECK(!text.whole);
    const std::string_view content = std::string_view(piece).substr(1);
    if (vk::is_valid_utf8(text.text)) VK_FUZZ_CHECK(vk::is_valid_utf8(content));
    text.received.append(content);
    VK_FUZZ_CHECK(text.text.compare(0, text.received.size(), text.received) == 0);
    if (piece.front() == '=') {
      VK_FUZZ_CHECK(text.received == text.text);
      text.whole = true;
    }
  }

  void keep(const std::string& text, bool streamed, std::uint64_t page) {
    const std::vector<std::string> chunks = chunks_of(text);
    std::shared_ptr<bridge::PieceFeed> feed;
    if (streamed) {
      feed = std::make_shared<bridge::PieceFeed>();
    } else {
      std::vector<bridge::PieceFeed::Chunk> whole;
      whole.reserve(chunks.size());
      for (const std::string& chunk : chunks)
        whole.push_back(std::make_shared<const std::string>(chunk));
      feed = std::make_shared<bridge::PieceFeed>(std::move(whole));
    }
    const auto id = store_.add(feed, page);
    if (page != store_.page()) {
      // Kept for no page: refused, and its producer stopped.
      VK_FUZZ_CHECK(!id.has_value());
      VK_FUZZ_CHECK(!feed->push("x"));
      return;
    }
    VK_FUZZ_CHECK(id.has_value() && *id != 0);
    for (const Kept& other : kept_)
      VK_FUZZ_CHECK(other.id != *id || other.page != page || other.whole);
    kept_.push_back(Kept{text, *id, page, {}, false, feed, {}, !streamed});
    if (streamed) {
      kept_.back().to_make.assign(chunks.rbegin(), chunks.rend());
      streamed_ = kept_.size() - 1;
    }
  }

  void make() {
    if (!streamed_) return;
    Kept& text = kept_[*streamed_];
    if (text.ended) return;
    if (text.to_make.empty()) {
      text.ended = true;
      text.feed->end();
    } else {
      const bool taken = text.feed->push(text.to_make.back());
      // Refused only once its page has gone: the producer stops.
      VK_FUZZ_CHECK(taken || text.page != store_.page());
      if (!taken) {
        text.ended = true;
        return;
      }
      text.to_make.pop_back();
    }
    store_.made(text.feed.get());
  }

  void reply(std::string_view json, bool gone_page) {
    const std::uint64_t page = gone_page ? store_.page() - 1 : store_.page();
    const std::string reply = bridge::call_reply(true, std::string(json), &store_, page);
    if (gone_page) {
      VK_FUZZ_CHECK(reply == "0" + bridge::json_string(bridge::kPageGone));
      return;
    }
    if (json.size() + 1 <= bridge::kPieceBytes) {
      VK_FUZZ_CHECK(reply == "1" + std::string(json));
      return;
    }
    VK_FUZZ_CHECK(reply.front() == '*');
    const std::uint64_t id = bridge::piece_request_id("<" + reply.substr(1));
    VK_FUZZ_CHECK(id != 0);
    kept_.push_back(Kept{"1" + std::string(json), id, page, {}, false, nullptr, {}, true});
  }

  // The texts of pages that have gone are never served again.
  void gone() {
    for (Kept& text : kept_) {
      if (!text.whole) text.page = ~std::uint64_t{0};
    }
  }

  // The bytes of text an input may still make (so each runs quickly).
  std::size_t budget_ = std::size_t{600} << 10;
  bridge::PieceStore store_;
  std::vector<Kept> kept_;
  std::optional<std::size_t> streamed_;
  std::vector<std::shared_ptr<Request>> requests_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vk::fuzz::as_text(data, size);
  check_parse(input);
  // A JSON string written reads back as the text (valid UTF-8 only; other
  // bytes are replaced).
  if (vk::is_valid_utf8(input)) {
    const auto read = vk::json::read_json(bridge::json_string(input));
    VK_FUZZ_CHECK(read && read->is_string() && read->get<std::string>() == input);
  }
  Model model;
  std::size_t lines = 0;
  for (std::size_t at = 0; at <= input.size() && lines < 64; ++lines) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    model.run(input.substr(at, end - at));
    at = end + 1;
  }
  model.finish();
  return 0;
}
