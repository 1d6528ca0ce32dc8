// Fuzz entry: the first bytes of a request to the sign-in listener, as its
// one receive takes them; then the same bytes as a request target and as the
// query of the redirect.
// Properties: the target is well-formed UTF-8 without white space; a code is
// found only on the path "/cb/<nonce>" with a query, is never empty and is
// well-formed UTF-8; and a code written back as "%XX" of every byte is read
// again as itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/google_oauth.hpp"
#include "fuzz_check.hpp"
#include "json/text_rules.hpp"

namespace {

constexpr std::string_view kNonce = "N0nce-_";

void check_code(const std::string& target) {
  const auto code = vk::app::oauth_redirect_code(target, kNonce);
  if (!code) return;
  VK_FUZZ_CHECK(target.starts_with("/cb/" + std::string(kNonce) + "?"));
  VK_FUZZ_CHECK(!code->empty());
  VK_FUZZ_CHECK(vk::is_well_formed_utf8(*code));
  std::string encoded = "/cb/" + std::string(kNonce) + "?code=";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : *code) {
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 15];
  }
  VK_FUZZ_CHECK(vk::app::oauth_redirect_code(encoded, kNonce) == code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text =
      vk::fuzz::as_text(data, size).substr(0, vk::app::kOAuthRequestBytes);
  const std::string target = vk::app::oauth_request_target(text);
  VK_FUZZ_CHECK(vk::is_well_formed_utf8(target));
  for (const char c : target) {
    VK_FUZZ_CHECK(c != ' ' && c != '\t' && c != '\r' && c != '\n');
  }
  check_code(target);
  check_code(std::string(text));
  check_code("/cb/" + std::string(kNonce) + "?" + std::string(text));
  return 0;
}
