#pragma once
// The key hierarchy of the spatial repository. One 32-byte root key yields,
// by HKDF-SHA256, the database key and the wrapping key; each project has its
// own random 32-byte key, stored only sealed under the wrapping key in a
// project-key envelope, and its chunk keys descend from it. Every ciphertext
// is bound to its context by length-prefixed associated data whose first part
// is the fixed label of its purpose (key_labels.hpp).
//
// Everything here but load_key_envelope is synchronous, holds no locks, writes
// nothing and may run on any thread. Derived keys are never cached: each call
// derives anew and every derived or decrypted byte is wiped when the call
// ends, on failure too.
// Keys passed in stay the caller's; keys returned are the caller's to drop.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "store/key_queries.hpp"

namespace vk::spatial {

// The two ways an operation of the key hierarchy fails; they reach the
// interface as the spatial error codes "VALIDATION" and "INTEGRITY".
enum class KeyError : std::uint8_t { Validation, Integrity };

// The spatial error a failure of the key hierarchy reaches the interface as.
[[nodiscard]] SpatialError map_key_error(KeyError error) noexcept;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kEnvelopeNonceSize = 12;
inline constexpr std::size_t kEnvelopeCiphertextSize = 48;  // 32-byte key + 16-byte tag
inline constexpr std::uint32_t kEnvelopeFormatVersion = 1;
inline constexpr std::int64_t kWrittenKeyVersion = 1;
inline constexpr std::string_view kWrappingAlgorithm = "AES-256-GCM";

using ByteSpan = std::span<const std::uint8_t>;

// One row of spatial_project_key_envelopes, without its is_current flag;
// defined with the store's other rows.
using ProjectKeyEnvelope = store::ProjectKeyEnvelope;

// A freshly sealed project key, always for key version 1.
struct WrappedProjectKey {
  std::array<std::uint8_t, kEnvelopeNonceSize> nonce{};
  std::array<std::uint8_t, kEnvelopeCiphertextSize> ciphertext{};
};

// HKDF-SHA256 of a 32-byte input key with the derivation salt and `info`;
// 32 bytes out. An input key of another length, or a failing derivation:
// Integrity.
[[nodiscard]] Expected<SecretBytes, KeyError> derive_subkey(ByteSpan input_key, ByteSpan info);

// The raw SQLCipher key of the repository's database.
[[nodiscard]] Expected<SecretBytes, KeyError> derive_database_key(ByteSpan root_key);

// The AES-256-GCM key of every project-key envelope.
[[nodiscard]] Expected<SecretBytes, KeyError> derive_wrapping_key(ByteSpan root_key);

// Length-prefixed associated data: each part as its 32-bit big-endian byte
// length followed by its bytes; no count, separator or terminator. A part of
// 2^32 bytes or more: Validation. At least one part is expected.
[[nodiscard]] Expected<std::vector<std::uint8_t>, KeyError> build_length_prefixed_aad(
    std::span<const ByteSpan> parts);
[[nodiscard]] Expected<std::vector<std::uint8_t>, KeyError> build_length_prefixed_aad(
    std::initializer_list<ByteSpan> parts);

// Integers take part in associated data as parts of their own, big-endian.
[[nodiscard]] std::array<std::uint8_t, 4> be32_part(std::uint32_t value) noexcept;
[[nodiscard]] std::array<std::uint8_t, 8> be64_part(std::uint64_t value) noexcept;
// A text takes part as its UTF-8 bytes.
[[nodiscard]] ByteSpan text_part(std::string_view text) noexcept;

// The associated data of a project-key envelope: the envelope label, the
// format version 1 (32-bit), the project id, the key version (64-bit); 51
// bytes plus the id's length.
[[nodiscard]] Expected<std::vector<std::uint8_t>, KeyError> project_key_envelope_aad(
    std::string_view project_id, std::uint64_t key_version);

// Seals a 32-byte project key for key version 1 under the wrapping key of
// `root_key`, with a fresh random nonce. Failures: Integrity (key sizes,
// derivation, random source, encryption), Validation (associated data).
[[nodiscard]] Expected<WrappedProjectKey, KeyError> wrap_project_key(ByteSpan root_key,
                                                                     std::string_view project_id,
                                                                     ByteSpan project_key);

// Opens a project-key envelope's nonce and ciphertext. The project id and key
// version count only through the associated data, so an envelope presented
// under another id or version fails the tag check. Failures: Integrity (a
// nonce other than 12 bytes, checked before any key is derived; derivation;
// a ciphertext shorter than the tag or failing its tag; a plaintext other
// than 32 bytes), Validation (associated data).
[[nodiscard]] Expected<SecretBytes, KeyError> unwrap_project_key(ByteSpan root_key,
                                                                 std::string_view project_id,
                                                                 std::uint64_t key_version,
                                                                 ByteSpan nonce,
                                                                 ByteSpan ciphertext);

// The envelope of `key_version` of the owner's project, under the store lock
// for its one statement (taken here and released before returning; the caller
// already holds the state's lock). None when there is no such envelope or the
// project is another owner's, deleted, or hidden by a migration run. Failure:
// the store's error, for the caller to map. Blocks while it waits in line for
// the store lock.
[[nodiscard]] store::StoreResult<std::optional<ProjectKeyEnvelope>> load_key_envelope(
    SpatialRepository& repository, std::string_view owner_id, std::string_view project_id,
    std::int64_t key_version);

}  // namespace vk::spatial
