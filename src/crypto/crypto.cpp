/*
 * Wraps OpenSSL's HKDF and AES-256-GCM and the platform's random source in functions that return
 * either a result or a CryptoError. Sealing and opening follow the same path: check the sizes,
 * start a context, feed the associated data, process the text, then finish with the tag. OpenSSL
 * depends on that order. Handles and buffers belong to local objects, so an early return releases
 * them. The sealed form carries its tag as the last 16 bytes, where opening expects it.
 */
#include "crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

#include "common/openssl_handle.hpp"
#include "platform/random.hpp"

namespace vk::crypto {
namespace {

using Kdf = OpenSslHandle<EVP_KDF, EVP_KDF_free>;
using KdfCtx = OpenSslHandle<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Cipher = OpenSslHandle<EVP_CIPHER, EVP_CIPHER_free>;
// EVP_CIPHER_CTX_free also cleanses the expanded key schedule.
using CipherCtx = OpenSslHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// OSSL_PARAM wants mutable pointers for octet strings it only reads.
void* param_bytes(std::span<const std::uint8_t> bytes) {
  return const_cast<std::uint8_t*>(bytes.data());
}

// OpenSSL's update calls take lengths as int, so a larger size would be mangled by the casts
// further down.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

// Fetches AES-256-GCM and starts a context for one direction with the 12-byte
// nonce and the key. Caller has checked the sizes.
Expected<CipherCtx, CryptoError> start_gcm(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce, bool encrypt) {
  // This handle is released on return; the context holds its own reference to the cipher and stays
  // usable.
  Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return unexpected(CryptoError::Backend);
  // The nonce length is set explicitly so that a change of OpenSSL's default
  // can never make it read another length.
  std::size_t nonce_size = kGcmNonceSize;
  // The parameter stores a pointer to `nonce_size`, not its value, so the variable must live until
  // the init call has read it.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonce_size),
      OSSL_PARAM_construct_end()};
  // Two calls, because the nonce length has to be in place before the nonce is read: the first
  // selects the cipher and sets the length, the second loads key and nonce. Both must name the
  // same direction.
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, params) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) !=
          1) {
    return unexpected(CryptoError::Backend);
  }
  return ctx;
}

bool add_associated_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> associated_data) {
  // With no associated data the call can be skipped, as it would add nothing to the tag. Otherwise
  // the null output pointer is what tells OpenSSL that these bytes are authenticated only, and
  // they must go in before any text.
  if (associated_data.empty()) return true;
  int ignored = 0;
  return EVP_CipherUpdate(ctx, nullptr, &ignored, associated_data.data(),
                          static_cast<int>(associated_data.size())) == 1;
}

}  // namespace

Expected<SecretBytes, CryptoError> hkdf_sha256(std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> ikm,
                                               std::span<const std::uint8_t> info,
                                               std::size_t length) {
  // HKDF numbers its output blocks with a single byte, hence at most 255 blocks of 32 bytes, or
  // 8160 bytes.
  if (length == 0 || length > 255 * kSha256Size) return unexpected(CryptoError::InvalidArgument);
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return unexpected(CryptoError::Backend);
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return unexpected(CryptoError::Backend);

  char digest[] = "SHA256";
  // Five slots hold the digest, key, salt, info and end marker. `count` advances only for those
  // present, so the end marker directly follows the last one used; another parameter needs a
  // larger array.
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(ikm), ikm.size());
  // An absent salt is the RFC's zero string; absent info is the empty info.
  if (!salt.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size());
  }
  if (!info.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size());
  }
  params[count] = OSSL_PARAM_construct_end();

  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return unexpected(CryptoError::Backend);  // `out` is wiped as it goes
  }
  return out;
}

Expected<std::vector<std::uint8_t>, CryptoError> aes256gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext) {
  // The plaintext is measured with its tag added, so that the sealed result also fits the int
  // limit that aes256gcm_open applies.
  if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize ||
      !fits_int(associated_data.size()) || !fits_int(plaintext.size() + kGcmTagSize)) {
    return unexpected(CryptoError::InvalidArgument);
  }
  auto ctx = start_gcm(key, nonce, /*encrypt=*/true);
  if (!ctx) return unexpected(ctx.error());
  if (!add_associated_data(ctx->get(), associated_data)) return unexpected(CryptoError::Backend);

  std::vector<std::uint8_t> sealed(plaintext.size() + kGcmTagSize);
  int written = 0;
  // An empty plaintext skips this step, and the result is then the 16-byte tag alone.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx->get(), sealed.data(), &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return unexpected(CryptoError::Backend);
  }
  int final_written = 0;
  // The final call completes the tag, so the tag can be fetched only after it. GCM adds no
  // padding: 5 bytes of plaintext give `written` 5 and `final_written` 0, and the tag goes to
  // offset 5 of the 21-byte result.
  if (EVP_EncryptFinal_ex(ctx->get(), sealed.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kGcmTagSize),
                          sealed.data() + plaintext.size()) != 1) {
    return unexpected(CryptoError::Backend);
  }
  return sealed;
}

Expected<SecretBytes, CryptoError> aes256gcm_open(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> associated_data,
                                                  std::span<const std::uint8_t> sealed) {
  if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize ||
      sealed.size() < kGcmTagSize || !fits_int(associated_data.size()) ||
      !fits_int(sealed.size())) {
    return unexpected(CryptoError::InvalidArgument);
  }
  // The size check above keeps this subtraction from wrapping. An input of 21 bytes splits into 5
  // of ciphertext and 16 of tag.
  const auto ciphertext = sealed.first(sealed.size() - kGcmTagSize);
  const auto tag = sealed.last(kGcmTagSize);
  auto ctx = start_gcm(key, nonce, /*encrypt=*/false);
  if (!ctx) return unexpected(ctx.error());
  if (!add_associated_data(ctx->get(), associated_data)) return unexpected(CryptoError::Backend);

  // Decrypted into a secret buffer that is wiped on every early return, so an
  // unauthenticated plaintext never outlives this call.
  SecretBytes plaintext(ciphertext.size());
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx->get(), plaintext.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    return unexpected(CryptoError::Backend);
  }
  // The expected tag must be handed over before the final call, which compares it with the
  // computed one. The cast is needed because the same control function also writes through this
  // pointer for other commands.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return unexpected(CryptoError::Backend);
  }
  int final_written = 0;
  // Until this call succeeds, `plaintext` holds unverified bytes and must not be returned or acted
  // on. Failure here is reported apart from Backend, so callers can tell a rejected message from a
  // library error.
  if (EVP_DecryptFinal_ex(ctx->get(), plaintext.data() + written, &final_written) != 1) {
    return unexpected(CryptoError::AuthenticationFailed);
  }
  if (static_cast<std::size_t>(written + final_written) != ciphertext.size()) {
    return unexpected(CryptoError::Backend);
  }
  return plaintext;
}

Expected<SecretBytes, CryptoError> random_secret(std::size_t size) {
  SecretBytes out(size);
  // The bytes are written straight into the secret buffer, so no ordinary copy of them is made
  // here.
  if (!platform::fill_random(out.span())) return unexpected(CryptoError::Backend);
  return out;
}

}  // namespace vk::crypto
