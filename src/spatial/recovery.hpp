#pragma once
// Recovery envelopes: the root key sealed under a key derived from a
// passphrase, exported as a small JSON document and imported to restore a
// root key that the credential store has lost while the database remains.
//
// Format: {"version":1,"kdf":{"algorithm":"ARGON2ID","memoryKib":65536,
// "iterations":3,"parallelism":1},"salt":...,"nonce":...,"ciphertext":...},
// the three texts standard padded base64 of 16, 12 and 56 bytes. The sealed
// content is "VKRECOV1" followed by the 32-byte root key, under AES-256-GCM
// with the Argon2id passphrase key and 56 bytes of length-prefixed associated
// data (recovery label, version, memory, passes, parallelism).
//
// Secrets (passphrases, root-key copies, passphrase keys, plaintexts, decoded
// buffers) are held so that they are overwritten with zeros before release on
// every path.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/permit.hpp"
#include "common/secret_bytes.hpp"
#include "crypto/argon2id.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "json/value.hpp"
#include "spatial/spatial_error.hpp"

namespace vk::spatial {

inline constexpr std::uint32_t kRecoveryVersion = 1;
inline constexpr std::string_view kRecoveryAlgorithm = "ARGON2ID";
inline constexpr std::string_view kRecoveryMagic = "VKRECOV1";
inline constexpr std::size_t kRecoverySaltSize = 16;
inline constexpr std::size_t kRecoveryNonceSize = 12;
inline constexpr std::size_t kRecoveryPlaintextSize = 40;   // magic + root key
inline constexpr std::size_t kRecoveryCiphertextSize = 56;  // plaintext + tag
inline constexpr std::size_t kRecoveryAadSize = 56;
inline constexpr std::size_t kMaxRecoveryFieldText = 512;
inline constexpr std::size_t kMinPassphraseBytes = 12;
inline constexpr std::size_t kMaxPassphraseBytes = 1024;

// The key-derivation member of both recovery envelope formats. The numbers
// are only ever compared with the fixed cost; they never choose it.
struct RecoveryKdf {
  std::string algorithm;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// An envelope as read or written. Salt, nonce and ciphertext stay base64
// texts until they are decoded.
struct RecoveryEnvelope {
  std::uint32_t version = 0;
  RecoveryKdf kdf;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
};

// The kdf the export writes.
[[nodiscard]] RecoveryKdf current_recovery_kdf();

// Reads a RecoveryKdf from an object with exactly its four members (any
// order) or an array of its four values. Texts only from JSON strings, numbers
// only from JSON integers 0..4294967295. The error is the reader's message,
// e.g. "unknown field `x`, expected one of `algorithm`, ...",
// "missing field `iterations`", "invalid type: floating point `1.0`, expected
// u32", "invalid value: integer `-1`, expected u32", "invalid length 3,
// expected struct RecoveryKdf with 4 elements".
[[nodiscard]] Expected<RecoveryKdf, std::string> visit_recovery_kdf(const json::Value& value);

// Reads a RecoveryEnvelope by the same rules: five members, or an array of
// five values whose "kdf" is an object or an array of four.
[[nodiscard]] Expected<RecoveryEnvelope, std::string> visit_recovery_envelope(
    const json::Value& value);

// Appends the member "kdf" with its object (algorithm, memoryKib, iterations,
// parallelism, in that order) to an object being written; the caller writes
// the separating comma.
void write_recovery_kdf_json(std::string& out, const RecoveryKdf& kdf);

// The envelope as compact JSON, members in format order.
[[nodiscard]] std::string write_recovery_envelope_json(const RecoveryEnvelope& envelope);

// Standard padded base64; the bytes are taken and wiped.
[[nodiscard]] std::string encode_base64_standard(SecretBytes bytes);

// Strict standard base64 (padding required, no white space, zero trailing
// bits) of at most `max_size` bytes; RECOVERY_FAILED otherwise. The caller
// checks the exact length it needs.
[[nodiscard]] SpatialResult<SecretBytes> decode_base64_exact(std::string_view text,
                                                             std::size_t max_size);
// Exactly 16 and 12 bytes; RECOVERY_FAILED otherwise.
[[nodiscard]] SpatialResult<SecretBytes> decode_recovery_salt(std::string_view text);
[[nodiscard]] SpatialResult<SecretBytes> decode_recovery_nonce(std::string_view text);

// Argon2id (version 0x13, 65536 KiB, 3 passes, 1 lane, 32 bytes out) through
// `derive`. A passphrase of 2^32 bytes or more, or a failing derivation:
// RECOVERY_FAILED. Blocking and memory-hard: run it on the blocking pool.
[[nodiscard]] SpatialResult<SecretBytes> derive_passphrase_key(
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
    const crypto::Argon2idFunction& derive);

// The 56 bytes of associated data every recovery envelope is sealed with.
[[nodiscard]] SpatialResult<std::vector<std::uint8_t>> recovery_envelope_aad();

// Seals a root key with a fresh salt and nonce. Holding `permit` is the
// caller's proof that no other derivation runs; it is released when this
// returns. The passphrase (12 to 1024 bytes, used as given) is wiped here.
// Every failure, the passphrase length included, is RECOVERY_FAILED.
// Blocking: run it on the blocking pool.
[[nodiscard]] SpatialResult<RecoveryEnvelope> seal_recovery_envelope(
    std::span<const std::uint8_t, 32> root_key, SecretBytes passphrase, PermitGate::Hold permit,
    const crypto::Argon2idFunction& derive);

// Checks every field (version, kdf, text sizes, passphrase length, base64 and
// decoded lengths) before deriving anything, then derives, opens and checks
// the magic. Gives the 32-byte root key; every failure is RECOVERY_FAILED.
// Passphrase and permit are consumed as in seal_recovery_envelope. Blocking.
[[nodiscard]] SpatialResult<SecretBytes> open_recovery_envelope(
    const RecoveryEnvelope& envelope, SecretBytes passphrase, PermitGate::Hold permit,
    const crypto::Argon2idFunction& derive);

// The `passphrase` argument: a JSON string whose bytes go straight into
// wiped storage.
struct RecoveryPassphrase {
  SecretBytes bytes;
};

// Command `spatial_recovery_export` (argument `passphrase`): the open
// repository's root key as an envelope. LOCKED for another window or a locked
// repository; RECOVERY_FAILED for everything else. Changes nothing.
void spatial_recovery_export(framework::Invocation invocation);

// Command `spatial_recovery_import` (arguments `passphrase`, `envelope`):
// restores a lost root key, proves it against the existing database, saves
// it in the credential store and opens the repository; answers
// {"state":"UNLOCKED"}. LOCKED for another window; INTEGRITY when the
// database path fails its check or the database key cannot be derived;
// RECOVERY_FAILED for everything else. Nothing is saved before the proof.
void spatial_recovery_import(framework::Invocation invocation);

// The same two commands with the passphrase-key derivation supplied by the
// caller instead of Argon2id, so tests can count, stall or fail it.
void spatial_recovery_export_with(framework::Invocation invocation,
                                  const crypto::Argon2idFunction& derive);
void spatial_recovery_import_with(framework::Invocation invocation,
                                  const crypto::Argon2idFunction& derive);

}  // namespace vk::spatial

namespace vk::framework {

template <>
struct ArgReader<spatial::RecoveryEnvelope> {
  static Expected<spatial::RecoveryEnvelope, std::string> read(const nlohmann::json& value) {
    return spatial::visit_recovery_envelope(value);
  }
};

// Only a JSON string; "invalid type: ..., expected a string" otherwise.
template <>
struct ArgReader<spatial::RecoveryPassphrase> {
  static Expected<spatial::RecoveryPassphrase, std::string> read(const nlohmann::json& value);
};

}  // namespace vk::framework
