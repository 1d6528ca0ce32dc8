/*
 * Turns the text of an update manifest into the version, notes, date, package URL and signature
 * for one platform. `parse_update_manifest` walks the JSON from the root to the platform's entry
 * and stops at the first problem, returning a sentence about it. The package URL also passes
 * through `read_package_url`, which checks its scheme, host, credentials, port and
 * internationalized labels. The version, date and signature are only checked to be text.
 */
#include "framework/plugins/update_manifest.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "common/url.hpp"

namespace vk::framework {
namespace {

// An optional member that is absent or null gives an empty string, while a required one that is
// null fails as "is not text". `where` is appended to the message, so it is either empty or starts
// with a space.
Expected<std::string, std::string> text_member(const nlohmann::json& object, std::string_view key,
                                               std::string_view where, bool required) {
  const auto found = object.find(key);
  if (found == object.end() || (!required && found->is_null())) {
    if (required) {
      return unexpected("the manifest has no `" + std::string(key) + "`" + std::string(where));
    }
    return std::string();
  }
  if (!found->is_string()) {
    return unexpected("the manifest's `" + std::string(key) + "`" + std::string(where) +
                      " is not text");
  }
  return found->get<std::string>();
}

// Punycode (RFC 3492): whether `encoded`, the part of an A-label after
// "xn--", decodes, and to a label that is not plain ASCII. Written here, not
// taken from libidn2: only decodability is asked, and the Windows build would
// otherwise carry one more cross-built library for these fifty lines.
bool punycode_decodes(std::string_view encoded) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kMax = 0x10FFFF;
  // Computes the bias for the next number from the size of this one. The loop shrinks `delta`
  // until it is at most 455 (35 * 26 / 2). A first delta of 745 with 6 points is damped to 1, and
  // the new bias is 0.
  const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  const auto digit_of = [](char c) -> std::optional<std::uint32_t> {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
    return std::nullopt;
  };
  // Characters before the last hyphen are literal and only their count matters here. "bcher-kva"
  // starts with 5 points and decodes "kva".
  const std::size_t delimiter = encoded.rfind('-');
  std::uint64_t points = delimiter == std::string_view::npos ? 0 : delimiter;
  std::size_t at = delimiter == std::string_view::npos ? 0 : delimiter + 1;
  if (at >= encoded.size()) return false;  // nothing but ASCII
  std::uint64_t n = 128, i = 0;
  std::uint32_t bias = 72;
  while (at < encoded.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t weight = 1;
    // Reads one variable-length number, least significant digit first; a digit below the threshold
    // `t` ends it. For "kva" the digits are 10, 21 and 0 with weights 1, 35 and 1225, so `i`
    // becomes 10 + 735 + 0 = 745.
    for (std::uint32_t k = kBase;; k += kBase) {
      // The input ended in the middle of a number.
      if (at >= encoded.size()) return false;
      const auto digit = digit_of(encoded[at++]);
      if (!digit) return false;
      i += *digit * weight;
      if (i > kMax * (points + 1)) return false;
      const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (*digit < t) break;
      weight *= kBase - t;
      // Bounding `weight` as well as `i` keeps the next product within 64 bits.
      if (weight > kMax * (points + 1)) return false;
    }
    ++points;
    // `old_i` is zero only for the first number, because each round ends by incrementing `i`.
    bias = adapt(static_cast<std::uint32_t>(i - old_i), static_cast<std::uint32_t>(points),
                 old_i == 0);
    // The quotient advances the code point and the remainder is the insertion position. With `i`
    // at 745 and 6 points, 128 + 124 gives 252 (ü) at position 1, which makes "bücher".
    n += i / points;
    i %= points;
    // Surrogates and values above the Unicode range are not characters.
    if (n > kMax || (n >= 0xD800 && n <= 0xDFFF)) return false;
    ++i;
  }
  return true;
}

// Whether every label of `domain` that claims to be an internationalized
// name ("xn--...") is one: browsers refuse the URL otherwise, and a resolver
// would look up a name no one can register.
bool labels_are_names(std::string_view domain) {
  // Labels without the prefix pass unchecked, as does an empty one. A trailing dot leaves `domain`
  // empty and ends the loop.
  while (!domain.empty()) {
    const std::size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (label.size() >= 4 && label.substr(0, 4) == "xn--" && !punycode_decodes(label.substr(4))) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

// Each error is a predicate without a subject, because the caller puts "the package URL for ..."
// in front of it. The result is the parsed URL written out again, not the input text.
Expected<std::string, std::string> read_package_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return unexpected("is not a URL (" + url.error() + ")");
  if (url->scheme != "https" || !url->host || url->host->empty()) {
    return unexpected(std::string("is not an https URL"));
  }
  if (url->has_credentials()) return unexpected(std::string("carries credentials"));
  // No server listens there: every download would fail.
  if (url->port == 0) return unexpected(std::string("has port 0"));
  if (!labels_are_names(*url->host)) {
    return unexpected(std::string("has a host that is not a valid internationalized name"));
  }
  return url->href();
}

Expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                            std::string_view platform) {
  if (text.size() > kMaxManifestBytes) {
    return unexpected("the manifest is larger than " + std::to_string(kMaxManifestBytes) +
                      " bytes");
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, which has to be
  // tested before any other use of `root`.
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded()) return unexpected(std::string("the manifest is not JSON"));
  if (!root.is_object()) return unexpected(std::string("the manifest is not a JSON object"));
  UpdateManifest manifest;
  auto version = text_member(root, "version", "", true);
  if (!version) return unexpected(std::move(version.error()));
  manifest.version = std::move(*version);
  auto notes = text_member(root, "notes", "", false);
  if (!notes) return unexpected(std::move(notes.error()));
  manifest.notes = std::move(*notes);
  auto date = text_member(root, "pub_date", "", false);
  if (!date) return unexpected(std::move(date.error()));
  manifest.pub_date = std::move(*date);

  const auto platforms = root.find("platforms");
  if (platforms == root.end()) return unexpected(std::string("the manifest has no `platforms`"));
  if (!platforms->is_object()) {
    return unexpected(std::string("the manifest's `platforms` is not an object"));
  }
  // The platform key must match exactly. Entries for other platforms are never looked at, so a
  // malformed one does not stop this update.
  const auto entry = platforms->find(platform);
  if (entry == platforms->end()) {
    return unexpected("the manifest has no package for " + std::string(platform));
  }
  if (!entry->is_object()) {
    return unexpected("the manifest's package for " + std::string(platform) + " is not an object");
  }
  const std::string where = " for " + std::string(platform);
  auto url_text = text_member(*entry, "url", where, true);
  if (!url_text) return unexpected(std::move(url_text.error()));
  auto url = read_package_url(*url_text);
  if (!url) return unexpected("the package URL" + where + " " + url.error());
  manifest.url = std::move(*url);
  auto signature = text_member(*entry, "signature", where, true);
  if (!signature) return unexpected(std::move(signature.error()));
  manifest.signature = std::move(*signature);
  return manifest;
}

}  // namespace vk::framework
