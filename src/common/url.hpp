#pragma once
// URLs as a browser reads them: a subset of the WHATWG URL standard's basic
// parser and its serializer, for the URLs that pages hand to the native side
// (fetch targets, links to open, redirect targets) and that decide what the
// native side lets them reach. Every such URL is parsed here once, decided on
// in its parsed form, and only its serialization (`href`) goes further, so no
// second parser ever reads the text differently from the decision.
//
// What the subset covers is listed in url.cpp. Refused with an error rather
// than read in a way a browser would not: domains with non-ASCII characters
// (the standard maps them through IDNA) and Windows drive letters in file
// URLs. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vk {

// A parsed URL; every text is in its serialized (percent-encoded) form.
struct Url {
  std::string scheme;  // lower-case, without the colon
  std::string username;
  std::string password;
  // The serialized host: a lower-case domain, a dotted IPv4 address, an IPv6
  // address in brackets, or an opaque host; none when the URL has no
  // authority ("mailto:a@b"); empty for "file:///x".
  std::optional<std::string> host;
  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  // The serialized path: "/a/b" for a hierarchical path (always starting with
  // "/" for a special scheme), the text itself for an opaque path.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The standard's serialization; parsing it again gives the same URL.
  [[nodiscard]] std::string href() const;
  [[nodiscard]] bool special() const;
  [[nodiscard]] bool has_credentials() const { return !username.empty() || !password.empty(); }
};

// The default port of a special scheme; none for other schemes and "file".
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input`, relative to `base` when given. The error is a short English
// text naming the problem, never the input ("relative URL without a base",
// "invalid port number", "invalid IPv6 address", ...). Pure and re-entrant.
[[nodiscard]] Expected<Url, std::string> parse_url(std::string_view input,
                                                   const Url* base = nullptr);

}  // namespace vk
