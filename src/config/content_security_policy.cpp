/*
 * Builds the interface's base policy and adapts it to a single page at serve time. police_page
 * makes one pass over the page, swapping placeholders for fresh nonces and collecting the matching
 * sources by kind. It then parses the policy into directives, lets add_sources extend script-src
 * and style-src, and joins the result back into text. The page and its header must be sent
 * together, because the numbers in one are matched against the other.
 */
#include "config/content_security_policy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "config/deployment.hpp"
#include "platform/random.hpp"

namespace vk::config {
namespace {

// One policy entry: a name and its sources in written order. The sources may be empty.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Unlike std::isspace this leaves out the vertical tab and does not depend on the locale.
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The bound is inclusive: after a trailing ";" start equals the size, where substr is still
  // valid and gives an empty piece.
  while (start <= policy.size()) {
    const std::size_t semicolon = policy.find(';', start);
    const std::size_t end = semicolon == std::string_view::npos ? policy.size() : semicolon;
    std::vector<std::string> words = split_words(policy.substr(start, end - start));
    // Blank pieces are dropped, so "a x;; b" parses to two directives, a with source x and b with
    // none.
    if (!words.empty()) {
      Directive directive{std::move(words.front()), {}};
      directive.sources.assign(std::make_move_iterator(words.begin() + 1),
                               std::make_move_iterator(words.end()));
      directives.push_back(std::move(directive));
    }
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  return directives;
}

// Writes single spaces and "; " whatever the input's spacing was, so "a  x ;b" comes back as "a x;
// b".
std::string join_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) out += " " + source;
  }
  return out;
}

void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& nonces, std::span<const HashSource> hashes,
                 HashKind kind) {
  const bool any_hash = std::any_of(hashes.begin(), hashes.end(),
                                    [kind](const HashSource& hash) { return hash.kind == kind; });
  // With nothing to add, the directive is neither created nor given 'self'. This also matters for
  // 'unsafe-inline' in style-src, which browsers ignore once a nonce or hash stands beside it.
  if (nonces.empty() && !any_hash) return;
  auto found = std::find_if(directives.begin(), directives.end(),
                            [name](const Directive& directive) { return directive.name == name; });
  if (found == directives.end()) {
    directives.push_back({std::string(name), {}});
    // push_back may move the vector's storage, so the iterator is taken again. For a policy
    // without script-src and a nonce of 42, the new entry ends up as "script-src 'self'
    // 'nonce-42'".
    found = directives.end() - 1;
  }
  std::vector<std::string>& sources = found->sources;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  sources.insert(sources.end(), nonces.begin(), nonces.end());
  for (const HashSource& hash : hashes) {
    if (hash.kind == kind) sources.emplace_back(hash.text);
  }
}

}  // namespace

std::string content_security_policy() {
  using namespace deployment;
  const std::string https = "https://";
  const std::string wss = "wss://";
  // default-src 'none' blocks the fetch kinds that have no directive of their own.
  // frame-ancestors, form-action and base-uri do not fall back to default-src, so they need their
  // own lines. The array size must follow the list: a size too large leaves empty strings, which
  // the loop below would turn into stray separators.
  const std::array<std::string, 13> directives{
      "default-src 'none'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline' " + https + std::string(kFontCssHost),
      "font-src 'self' " + https + std::string(kFontFileHost),
      "connect-src 'self' ipc: http://ipc.localhost " + https + std::string(kApiHost) + " " + wss +
          std::string(kApiHost) + " " + https + std::string(kUpdateMirrorHost) + " " + https +
          std::string(kFontCssHost) + " " + https + std::string(kFontFileHost) + " " + https +
          "*." + std::string(kRtcDomain) + " " + wss + "*." + std::string(kRtcDomain) + " " +
          https + "*." + std::string(kVideoDomain1) + " " + wss + "*." +
          std::string(kVideoDomain1) + " " + https + "*." + std::string(kVideoDomain2) + " " + wss +
          "*." + std::string(kVideoDomain2),
      "img-src 'self' data: blob:",
      "media-src 'self' blob: " + https + "*." + std::string(kRtcDomain) + " " + https + "*." +
          std::string(kVideoDomain1),
      "worker-src 'self' blob:",
      "frame-src 'self' http://localhost:3344 " + https + std::string(kStudioHost),
      "frame-ancestors 'none'",
      "form-action 'none'",
      "base-uri 'none'",
      "object-src 'none'",
  };
  std::string policy;
  for (const std::string& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

Expected<std::uint64_t, std::string> random_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  // A failed draw is reported, so a page never goes out with the zero-filled bytes as its nonce.
  if (!platform::fill_random(bytes)) return unexpected(std::string("the random source failed"));
  std::uint64_t value = 0;
  // The first byte ends up highest: bytes 0, 0, 0, 0, 0, 0, 1, 2 give 1 * 256 + 2 = 258.
  for (const std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

Expected<PolicedPage, std::string> police_page(std::string_view policy,
                                               std::vector<std::uint8_t> page,
                                               std::span<const HashSource> hashes,
                                               const NonceSource& nonce) {
  // A view into page's own buffer, so page must not be moved or changed while text is still being
  // read.
  const std::string_view text(reinterpret_cast<const char*>(page.data()), page.size());
  std::vector<std::string> script_nonces;
  std::vector<std::string> style_nonces;
  std::string rewritten;
  std::size_t copied = 0;
  // Searches for the prefix both placeholders share, then tells them apart by a full comparison.
  // For "a__VK_SCRIPT_NONCE__b" and a nonce of 7, at is 1, rewritten becomes "a7", at and copied
  // move to 20, and the tail "b" is added after the loop.
  for (std::size_t at = text.find("__VK_"); at != std::string_view::npos;
       at = text.find("__VK_", at)) {
    const bool script =
        text.compare(at, kScriptNoncePlaceholder.size(), kScriptNoncePlaceholder) == 0;
    const bool style =
        !script && text.compare(at, kStyleNoncePlaceholder.size(), kStyleNoncePlaceholder) == 0;
    if (!script && !style) {
      // Other text that starts with the prefix stays in the page; stepping one byte on keeps find
      // from returning the same spot forever.
      ++at;
      continue;
    }
    auto drawn = nonce();
    // Leaves before any result is built, so the caller gets the error and no partly rewritten
    // page.
    if (!drawn) return unexpected(std::move(drawn.error()));
    const std::string number = std::to_string(*drawn);
    rewritten.append(text.substr(copied, at - copied));
    rewritten += number;
    (script ? script_nonces : style_nonces).push_back("'nonce-" + number + "'");
    at += (script ? kScriptNoncePlaceholder : kStyleNoncePlaceholder).size();
    copied = at;
  }

  std::vector<Directive> directives = parse_policy(policy);
  // Both calls receive the full hash list; add_sources picks out the ones of its kind.
  add_sources(directives, "script-src", script_nonces, hashes, HashKind::Script);
  add_sources(directives, "style-src", style_nonces, hashes, HashKind::Style);

  PolicedPage out;
  out.content_security_policy = join_policy(directives);
  // A replacement moves copied past a whole placeholder, even one at offset 0, so zero means that
  // none was found and the original bytes can be handed on without a copy.
  if (copied == 0) {
    out.body = std::move(page);
  } else {
    rewritten.append(text.substr(copied));
    out.body.assign(rewritten.begin(), rewritten.end());
  }
  return out;
}

Expected<PolicedPage, std::string> police_page(std::string_view policy,
                                               std::vector<std::uint8_t> page,
                                               std::span<const HashSource> hashes) {
  return police_page(policy, std::move(page), hashes, NonceSource(&random_nonce));
}

}  // namespace vk::config
