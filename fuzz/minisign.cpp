// Fuzz entry: minisign public-key and signature files (the configured key,
// the signature a manifest carries). The first byte chooses which.
// Properties: what reads, written back in the canonical form, reads the same;
// verifying a signature that reads against a fixed key never verifies data it
// was not made for (it cannot: the fixed key's secret is unknown); a file name
// read from the trusted comment is one whole field of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "framework/plugins/minisign.hpp"
#include "fuzz_check.hpp"

namespace {

std::string line_of(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> bytes;
  for (auto part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return vk::base64_encode(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::framework;
  if (size == 0) return 0;
  const std::string_view text = vk::fuzz::as_text(data + 1, size - 1);
  static constexpr std::uint8_t kEd[] = {'E', 'd'};
  static constexpr std::uint8_t kED[] = {'E', 'D'};
  if (data[0] % 2 == 0) {
    const auto key = parse_minisign_public_key(text);
    if (!key) return 0;
    const std::string written =
        "untrusted comment: k\n" + line_of({kEd, key->key_id, key->key}) + "\n";
    const auto again = parse_minisign_public_key(written);
    VK_FUZZ_CHECK(again && again->key_id == key->key_id && again->key == key->key);
    return 0;
  }
  const auto signature = parse_minisign_signature(text);
  if (!signature) return 0;
  const bool plain = signature->algorithm == MinisignAlgorithm::Plain;
  const std::string written =
      "untrusted comment: s\n" +
      line_of({plain ? std::span<const std::uint8_t>(kEd) : std::span<const std::uint8_t>(kED),
               signature->key_id, signature->signature}) +
      "\ntrusted comment: " + signature->trusted_comment + "\n" +
      line_of({signature->global_signature}) + "\n";
  const auto again = parse_minisign_signature(written);
  VK_FUZZ_CHECK(again && again->algorithm == signature->algorithm &&
                again->key_id == signature->key_id && again->signature == signature->signature &&
                again->trusted_comment == signature->trusted_comment &&
                again->global_signature == signature->global_signature);
  if (const auto name = minisign_signed_file_name(*signature)) {
    VK_FUZZ_CHECK(!name->empty() && name->find('\t') == std::string::npos &&
                  signature->trusted_comment.find("file:" + *name) != std::string::npos);
  }
  MinisignPublicKey key;
  key.key_id = signature->key_id;
  for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<std::uint8_t>(i + 1);
  static constexpr std::uint8_t kData[] = {'x'};
  VK_FUZZ_CHECK(!verify_minisign(key, *signature, kData));
  return 0;
}
