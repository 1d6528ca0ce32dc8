/*
 * Derives purpose-bound keys from a 32-byte key and uses one of them to seal and open project
 * keys. All derivation goes through derive_subkey, where only the info label separates one purpose
 * from another. wrap_project_key and unwrap_project_key share derive_wrapping_key and
 * project_key_envelope_aad, so a change to either helper makes existing envelopes unreadable.
 * load_key_envelope stands apart: it reads a stored envelope under the store lock.
 */
#include "spatial/key_hierarchy.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "crypto/crypto.hpp"
#include "platform/random.hpp"
#include "spatial/key_labels.hpp"

namespace vk::spatial {

Expected<SecretBytes, KeyError> derive_subkey(ByteSpan input_key, ByteSpan info) {
  // The one length check for root keys as well: the database and wrapping derivations pass theirs
  // straight through to here.
  if (input_key.size() != kKeySize) return unexpected(KeyError::Integrity);
  auto key =
      crypto::hkdf_sha256(labels::bytes_of(labels::kDerivationSalt), input_key, info, kKeySize);
  if (!key) return unexpected(KeyError::Integrity);
  return std::move(*key);
}

Expected<SecretBytes, KeyError> derive_database_key(ByteSpan root_key) {
  return derive_subkey(root_key, labels::bytes_of(labels::kDatabaseKeyInfo));
}

Expected<SecretBytes, KeyError> derive_wrapping_key(ByteSpan root_key) {
  return derive_subkey(root_key, labels::bytes_of(labels::kWrappingKeyInfo));
}

// The length prefixes keep the boundaries between parts unambiguous: "ab","c" gives 00000002 6162
// 00000001 63, while "a","bc" gives 00000001 61 00000002 6263, although both join to "abc". The
// first pass checks every size before the second writes anything, so the cast to 32 bits below
// cannot cut a length short.
Expected<std::vector<std::uint8_t>, KeyError> build_length_prefixed_aad(
    std::span<const ByteSpan> parts) {
  std::size_t total = 0;
  for (const auto& part : parts) {
    if (part.size() > std::numeric_limits<std::uint32_t>::max()) {
      return unexpected(KeyError::Validation);
    }
    total += 4 + part.size();
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& part : parts) {
    const auto prefix = be32_part(static_cast<std::uint32_t>(part.size()));
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Expected<std::vector<std::uint8_t>, KeyError> build_length_prefixed_aad(
    std::initializer_list<ByteSpan> parts) {
  return build_length_prefixed_aad(std::span<const ByteSpan>(parts.begin(), parts.size()));
}

// Shifting rather than copying memory gives the same bytes on any host: 258 becomes 00 00 01 02.
std::array<std::uint8_t, 4> be32_part(std::uint32_t value) noexcept {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::array<std::uint8_t, 8> be64_part(std::uint64_t value) noexcept {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The shift runs from 56 for the first byte down to 0 for the last, so 1 becomes seven zero
    // bytes and then 01.
    out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  }
  return out;
}

// Only a view: the text must outlive every use of the returned span.
ByteSpan text_part(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Expected<std::vector<std::uint8_t>, KeyError> project_key_envelope_aad(std::string_view project_id,
                                                                       std::uint64_t key_version) {
  // The integer arrays are temporaries that the spans point into; they live until this full
  // expression ends, by which time their bytes have been copied. The sizes are 4+23 for the label,
  // 4+4 for the format version, 4 plus the id's length, and 4+8 for the key version.
  return build_length_prefixed_aad({labels::bytes_of(labels::kEnvelopeAad),
                                    be32_part(kEnvelopeFormatVersion), text_part(project_id),
                                    be64_part(key_version)});
}

Expected<WrappedProjectKey, KeyError> wrap_project_key(ByteSpan root_key,
                                                       std::string_view project_id,
                                                       ByteSpan project_key) {
  if (project_key.size() != kKeySize) return unexpected(KeyError::Integrity);
  auto wrapping_key = derive_wrapping_key(root_key);
  if (!wrapping_key) return unexpected(wrapping_key.error());

  WrappedProjectKey wrapped;
  // One root key gives the same wrapping key for every project, and AES-GCM must not see a nonce
  // twice under one key, so each call draws a new one.
  if (!platform::fill_random(wrapped.nonce)) return unexpected(KeyError::Integrity);
  // The written version is bound into the tag, so unwrap_project_key must be given this same
  // number to open the envelope.
  auto aad = project_key_envelope_aad(project_id, static_cast<std::uint64_t>(kWrittenKeyVersion));
  if (!aad) return unexpected(aad.error());

  auto sealed = crypto::aes256gcm_seal(wrapping_key->span(), wrapped.nonce, *aad, project_key);
  // A 32-byte key and a 16-byte tag make 48 bytes; the check also keeps the copy below within its
  // fixed array.
  if (!sealed || sealed->size() != kEnvelopeCiphertextSize) {
    return unexpected(KeyError::Integrity);
  }
  std::copy(sealed->begin(), sealed->end(), wrapped.ciphertext.begin());
  return wrapped;
}

Expected<SecretBytes, KeyError> unwrap_project_key(ByteSpan root_key, std::string_view project_id,
                                                   std::uint64_t key_version, ByteSpan nonce,
                                                   ByteSpan ciphertext) {
  if (nonce.size() != kEnvelopeNonceSize) return unexpected(KeyError::Integrity);
  auto wrapping_key = derive_wrapping_key(root_key);
  if (!wrapping_key) return unexpected(wrapping_key.error());
  auto aad = project_key_envelope_aad(project_id, key_version);
  if (!aad) return unexpected(aad.error());

  // A short ciphertext and a failing tag are both refused inside; neither
  // releases any plaintext.
  auto plaintext = crypto::aes256gcm_open(wrapping_key->span(), nonce, *aad, ciphertext);
  if (!plaintext) return unexpected(KeyError::Integrity);
  // An authentic envelope holding anything but a key is still refused; the
  // plaintext is wiped when it goes out of scope.
  if (plaintext->size() != kKeySize) return unexpected(KeyError::Integrity);
  return SecretBytes(plaintext->span());
}

}  // namespace vk::spatial

namespace vk::spatial {

// Anything other than Validation becomes Integrity, so a newly added KeyError value would be
// reported as Integrity until it is handled here.
SpatialError map_key_error(KeyError error) noexcept {
  return SpatialError(error == KeyError::Validation ? SpatialErrorCode::Validation
                                                    : SpatialErrorCode::Integrity);
}

store::StoreResult<std::optional<ProjectKeyEnvelope>> load_key_envelope(
    SpatialRepository& repository, std::string_view owner_id, std::string_view project_id,
    std::int64_t key_version) {
  // Kept in a local so that the lock lasts until the returned value has been built.
  auto hold = store::lock_repository_store(*repository.store);
  return store::load_key_envelope(*hold, owner_id, project_id, key_version);
}

}  // namespace vk::spatial
