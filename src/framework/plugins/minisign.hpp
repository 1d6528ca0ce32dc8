#pragma once
// Minisign public keys and detached signatures, and their verification with
// OpenSSL (Ed25519, BLAKE2b-512).
//
// Public-key file: "untrusted comment: ..." LF, then the standard Base64 of
// 42 bytes: "Ed", the 8-byte key id, the 32-byte Ed25519 public key.
// Signature file: "untrusted comment: ..." LF, the Base64 of 74 bytes ("Ed"
// for a signature over the file itself, "ED" for one over its BLAKE2b-512
// digest; the key id; the 64-byte signature) LF, "trusted comment: TEXT" LF,
// the Base64 of the 64-byte global signature over the signature followed by
// TEXT (LF). The last line's LF may be missing; a CR before an LF is ignored,
// and TEXT holds no other CR.
//
// Every function is pure or reads only the file it is given; thread-safe.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vk::framework {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm {
  Plain,      // Ed25519 over the bytes themselves
  Prehashed,  // Ed25519 over the bytes' BLAKE2b-512 digest
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Signature files and key files longer than this are refused unread.
inline constexpr std::size_t kMaxMinisignFileBytes = 8 * 1024;
// The largest file a plain signature is checked over: Ed25519 needs the whole
// message in memory, and the form's tag is outside what is signed, so a
// relabelled prehashed signature must not make a large package be read whole.
inline constexpr std::size_t kMaxPlainSignedBytes = 1024 * 1024;

// A public-key file's text. Fails with a sentence naming what is wrong.
[[nodiscard]] Expected<MinisignPublicKey, std::string> parse_minisign_public_key(
    std::string_view file_text);
// The standard Base64 of a public-key file (the configured form).
[[nodiscard]] Expected<MinisignPublicKey, std::string> parse_minisign_public_key_base64(
    std::string_view base64_text);

// A signature file's text. Fails with a sentence naming what is wrong.
[[nodiscard]] Expected<MinisignSignature, std::string> parse_minisign_signature(
    std::string_view file_text);
// The standard Base64 of a signature file (the form a manifest carries).
[[nodiscard]] Expected<MinisignSignature, std::string> parse_minisign_signature_base64(
    std::string_view base64_text);

// The file name the trusted comment names: its one tab-separated field
// "file:NAME" (minisign writes "timestamp:N\tfile:NAME", with "\thashed" for
// the prehashed form). Fails when there is no such field, more than one, or
// the name is empty. Trusted only once the signature has verified. Pure.
[[nodiscard]] Expected<std::string, std::string> minisign_signed_file_name(
    const MinisignSignature& signature);

// The checks that need no data, so that a signature failing them is refused
// before its file is fetched: the key ids match, the global signature holds
// over the signature and its trusted comment (which can be trusted then), and
// a trusted comment that says "hashed" goes with the prehashed form. The error
// is the sentence `verify_minisign` gives.
[[nodiscard]] Expected<void, std::string> verify_minisign_envelope(
    const MinisignPublicKey& key, const MinisignSignature& signature);

// Verifies `signature` over `data` with `key`: the key ids match, the global
// signature holds over the signature and its trusted comment, a trusted
// comment that says "hashed" goes with the prehashed form, and the signature
// holds over the data (or its BLAKE2b-512 digest). The error is a sentence.
[[nodiscard]] Expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                          const MinisignSignature& signature,
                                                          std::span<const std::uint8_t> data);

// The same over a file's contents. A prehashed signature streams the file; a
// plain one needs it whole, so a file above `max_plain_bytes` is refused for
// it before any of it is read. Blocks on the file's reading.
[[nodiscard]] Expected<void, std::string> verify_minisign_file(
    const MinisignPublicKey& key, const MinisignSignature& signature,
    const std::filesystem::path& file, std::size_t max_plain_bytes = kMaxPlainSignedBytes);

}  // namespace vk::framework
