/*
 * Computes SHA-256 through OpenSSL, either in one call or piece by piece. The string and
 * hexadecimal variants all end in the byte-span functions, so the library is called in one place
 * for each step. A Sha256 object owns a heap-allocated context that is set up on construction, fed
 * by update and released by finish; a moved-from or finished object has nothing left to feed, and
 * the checks in update and finish catch that.
 */
#include "common/sha256.hpp"

#include <utility>

#include <openssl/evp.h>

#include "common/fatal.hpp"
#include "common/hex.hpp"
#include "common/openssl_handle.hpp"

namespace vk {

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // A one-shot digest fails only when the library itself is broken.
  check_invariant(
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
          length == digest.size(),
      "SHA-256 digest failed");
  return digest;
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) {
  return sha256_digest(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return to_lower_hex(sha256_digest(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Only the OpenSSL context; the class stays free of OpenSSL's header.
struct Sha256::Context {
  // Null once finish has run, which is how a spent hasher is recognised.
  OpenSslHandle<EVP_MD_CTX, EVP_MD_CTX_free> md;
};

Sha256::Sha256()
    : context_(new Context{OpenSslHandle<EVP_MD_CTX, EVP_MD_CTX_free>(EVP_MD_CTX_new())}) {
  check_invariant(
      context_->md != nullptr && EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) == 1,
      "SHA-256 digest failed");
}

// The source keeps a null context: deleting it does nothing, and a later update or finish on it
// fails the check.
Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // Takes over the current context and frees it at the end of this block, after the new one is
    // in place.
    Sha256 old(std::move(*this));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { delete context_; }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  check_invariant(context_ != nullptr && context_->md != nullptr, "SHA-256 hasher already spent");
  check_invariant(EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) == 1,
                  "SHA-256 digest failed");
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  check_invariant(context_ != nullptr && context_->md != nullptr, "SHA-256 hasher already spent");
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  check_invariant(EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) == 1 &&
                      length == digest.size(),
                  "SHA-256 digest failed");
  // Frees the OpenSSL context early and marks the hasher as spent, so a second finish stops at the
  // check above.
  context_->md.reset();
  return digest;
}

std::string Sha256::finish_hex() { return to_lower_hex(finish()); }

}  // namespace vk
