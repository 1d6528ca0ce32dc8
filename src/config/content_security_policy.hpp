#pragma once
// The content-security policy of every page of the interface, and its
// per-page form: the nonces drawn for the page's placeholders and the asset
// table's hash sources added to script-src and style-src.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "config/asset_table.hpp"

namespace vk::config {

// Placeholders a page may carry (in an attribute: nonce="__VK_SCRIPT_NONCE__").
// Each occurrence is replaced by its own fresh number when the page is
// served, and the matching "'nonce-<number>'" source is added to the policy.
inline constexpr std::string_view kScriptNoncePlaceholder = "__VK_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__VK_STYLE_NONCE__";

// The compiled-in policy: one line of 13 directives joined by "; ", hosts
// from the deployment settings.
[[nodiscard]] std::string content_security_policy();

// A page as it is sent: its policy header and its text with every
// placeholder replaced.
struct PolicedPage {
  std::string content_security_policy;
  std::vector<std::uint8_t> body;
};

// Draws one nonce; fails when the random source does.
using NonceSource = std::function<Expected<std::uint64_t, std::string>()>;

// A nonce from the operating system's random source.
[[nodiscard]] Expected<std::uint64_t, std::string> random_nonce();

// Rewrites `page` and `policy` for one serve:
//  1. every placeholder occurrence becomes a fresh number in decimal, in
//     page order, each giving a nonce source for its directive;
//  2. script-src and style-src, when they receive anything (a nonce or a
//     hash of their kind): created at the end if missing, given "'self'" if
//     they lack it, then the nonces in page order, then the hashes in order;
//  3. every other directive, and the order of directives, stay as they were.
// Fails only when the nonce source does; nothing is half-rewritten then.
[[nodiscard]] Expected<PolicedPage, std::string> police_page(std::string_view policy,
                                                             std::vector<std::uint8_t> page,
                                                             std::span<const HashSource> hashes,
                                                             const NonceSource& nonce);
[[nodiscard]] Expected<PolicedPage, std::string> police_page(std::string_view policy,
                                                             std::vector<std::uint8_t> page,
                                                             std::span<const HashSource> hashes);

}  // namespace vk::config
