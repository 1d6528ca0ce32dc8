// Fuzz entry: opening a spatial recovery envelope, with a cheap stand-in for
// the passphrase key derivation and one reference envelope sealed under it
// (support/recovery_reference.hpp). The first byte chooses the mode:
//  - even: the rest is the envelope's JSON text, read as the import reads its
//    argument and opened with the reference passphrase;
//  - odd: the rest is a mask XORed over the reference envelope's salt, nonce,
//    ciphertext (tag included) and passphrase, which are then encoded and
//    opened, so that every mutation of the sealed bytes gets tried.
// Properties: only the reference envelope opens (every mutation of salt,
// nonce, ciphertext, tag or passphrase is refused) and it gives the reference
// root key; an envelope sealed afresh by the export opens to the key it sealed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/permit.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "recovery_reference.hpp"

namespace {

namespace spatial = vk::spatial;
using Bytes = std::vector<std::uint8_t>;

spatial::SpatialResult<vk::SecretBytes> open(const spatial::RecoveryEnvelope& envelope,
                                             std::span<const std::uint8_t> passphrase) {
  static vk::PermitGate gate;
  auto permit = gate.try_acquire();
  VK_FUZZ_CHECK(permit.has_value());
  return spatial::open_recovery_envelope(envelope, vk::SecretBytes(passphrase), std::move(*permit),
                                         vk::fuzz::stand_in_derive);
}

const vk::fuzz::RecoveryReference& reference() {
  static const vk::fuzz::RecoveryReference made = [] {
    auto r = vk::fuzz::make_recovery_reference();
    VK_FUZZ_CHECK(r.ciphertext.size() == spatial::kRecoveryCiphertextSize);
    const auto opened =
        open(vk::fuzz::recovery_envelope_of(r.salt, r.nonce, r.ciphertext), r.passphrase);
    VK_FUZZ_CHECK(opened && std::ranges::equal(opened->span(), r.root));
    // The export's own sealing, with a fresh salt and nonce.
    vk::PermitGate gate;
    auto permit = gate.try_acquire();
    VK_FUZZ_CHECK(permit.has_value());
    const auto fresh = spatial::seal_recovery_envelope(
        r.root, vk::SecretBytes(std::span<const std::uint8_t>(r.passphrase)), std::move(*permit),
        vk::fuzz::stand_in_derive);
    VK_FUZZ_CHECK(fresh.has_value());
    const auto reopened = open(*fresh, r.passphrase);
    VK_FUZZ_CHECK(reopened && std::ranges::equal(reopened->span(), r.root));
    return r;
  }();
  return made;
}

bool decodes_to(const std::string& text, const Bytes& bytes) {
  const auto decoded = vk::base64_decode(text);
  return decoded && *decoded == bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& ref = reference();
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    const auto value = vk::json::read_json(vk::fuzz::as_text(data + 1, size - 1));
    if (!value) return 0;
    const auto envelope = spatial::visit_recovery_envelope(*value);
    if (!envelope) return 0;
    const auto opened = open(*envelope, ref.passphrase);
    if (!opened) return 0;
    VK_FUZZ_CHECK(std::ranges::equal(opened->span(), ref.root));
    VK_FUZZ_CHECK(envelope->version == spatial::kRecoveryVersion);
    VK_FUZZ_CHECK(decodes_to(envelope->salt, ref.salt) && decodes_to(envelope->nonce, ref.nonce) &&
                  decodes_to(envelope->ciphertext, ref.ciphertext));
    return 0;
  }

  Bytes salt = ref.salt;
  Bytes nonce = ref.nonce;
  Bytes ciphertext = ref.ciphertext;
  Bytes passphrase = ref.passphrase;
  std::span<const std::uint8_t> mask(data + 1, size - 1);
  bool changed = false;
  for (Bytes* part : {&salt, &nonce, &ciphertext, &passphrase}) {
    for (std::uint8_t& byte : *part) {
      if (mask.empty()) break;
      changed = changed || mask.front() != 0;
      byte ^= mask.front();
      mask = mask.subspan(1);
    }
  }
  const auto opened = open(vk::fuzz::recovery_envelope_of(salt, nonce, ciphertext), passphrase);
  VK_FUZZ_CHECK(opened.has_value() == !changed);
  if (opened) VK_FUZZ_CHECK(std::ranges::equal(opened->span(), ref.root));
  return 0;
}
