/*
 * Builds minisign key and signature texts in memory from one Ed25519 key pair and an 8-byte key
 * id. The constructor derives both key halves from a seed, and the file builders then pack raw
 * bytes and Base64-encode them under comment lines. The same key id goes into the public key, the
 * secret key and the signature line, which ties them together. Nothing changes after construction,
 * so equal seeds, ids and inputs give equal texts.
 */
#pragma once
// Minisign keys and signatures made with libsodium, an implementation
// independent of the OpenSSL code under test: the tests' oracle.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"

namespace vk::testing {

class MinisignSigner {
 public:
  // A key pair from `seed` (32 bytes) and an 8-byte key id.
  MinisignSigner(std::array<std::uint8_t, 32> seed, std::array<std::uint8_t, 8> key_id)
      : key_id_(key_id) {
    // sodium_init returns 1 when already initialised, so building several signers is fine; only a
    // negative result aborts.
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
  }
  // A fresh random key pair and key id.
  static MinisignSigner random() {
    // Needed here as well, because randombytes_buf runs before the constructor does.
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 8> id{};
    randombytes_buf(seed.data(), seed.size());
    randombytes_buf(id.data(), id.size());
    return MinisignSigner(seed, id);
  }

  // The public-key file's text.
  [[nodiscard]] std::string public_key_file() const {
    // Packs 2 + 8 + 32 = 42 bytes, which Base64 turns into 56 characters.
    std::vector<std::uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), key_id_.begin(), key_id_.end());
    bytes.insert(bytes.end(), public_key_.begin(), public_key_.end());
    return "untrusted comment: minisign public key\n" + base64_encode(bytes) + "\n";
  }
  // The standard Base64 of the public-key file: the configured form.
  [[nodiscard]] std::string public_key_setting() const { return base64_of(public_key_file()); }

  // The secret-key file as minisign writes an unencrypted one.
  [[nodiscard]] std::string secret_key_file() const {
    std::vector<std::uint8_t> bytes{'E', 'd', 0, 0, 'B', '2'};
    bytes.resize(bytes.size() + 32 + 8 + 8, 0);  // salt, ops and memory limits
    bytes.insert(bytes.end(), key_id_.begin(), key_id_.end());
    bytes.insert(bytes.end(), secret_key_.begin(), secret_key_.end());
    // The checksum covers the algorithm, key id and secret key, but not the other header bytes or
    // the zeroed block. With it the record is 6 + 48 + 8 + 64 + 32 = 158 bytes.
    std::vector<std::uint8_t> checked{'E', 'd'};
    checked.insert(checked.end(), key_id_.begin(), key_id_.end());
    checked.insert(checked.end(), secret_key_.begin(), secret_key_.end());
    std::array<std::uint8_t, 32> check{};
    crypto_generichash(check.data(), check.size(), checked.data(), checked.size(), nullptr, 0);
    bytes.insert(bytes.end(), check.begin(), check.end());
    return "untrusted comment: minisign secret key\n" + base64_encode(bytes) + "\n";
  }

  // The signature file's text over `data`: prehashed (BLAKE2b-512) or plain.
  [[nodiscard]] std::string sign(
      std::span<const std::uint8_t> data, bool prehashed,
      std::string_view trusted_comment = "timestamp:1\tfile:package") const {
    // Declared outside the branch because `message` may point into it until the signing call.
    std::array<std::uint8_t, 64> digest{};
    std::span<const std::uint8_t> message = data;
    if (prehashed) {
      crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
      message = digest;
    }
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                         secret_key_.data());
    // The second letter tells a reader which form was signed: 'D' for the digest, 'd' for the data
    // itself.
    std::vector<std::uint8_t> line{'E', prehashed ? std::uint8_t{'D'} : std::uint8_t{'d'}};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), signature.begin(), signature.end());
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // its "trusted comment: " label. Changing either one invalidates it.
    std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                         secret_key_.data());
    return "untrusted comment: signature from minisign secret key\n" + base64_encode(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global) +
           "\n";
  }
  // Takes the length from the view, so NUL bytes inside `data` are signed too.
  [[nodiscard]] std::string sign(
      std::string_view data, bool prehashed,
      std::string_view trusted_comment = "timestamp:1\tfile:package") const {
    return sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size()),
                prehashed, trusted_comment);
  }

  [[nodiscard]] static std::string base64_of(std::string_view text) {
    return base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

 private:
  std::array<std::uint8_t, 8> key_id_;
  std::array<std::uint8_t, 32> public_key_{};
  // libsodium's 64-byte form: the 32-byte seed followed by the public key.
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace vk::testing
