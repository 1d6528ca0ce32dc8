#include "crypto/argon2id.hpp"

#include <argon2.h>

#include <limits>

namespace vk::crypto {
namespace detail {
namespace {

bool fits_u32(std::size_t size) { return size <= std::numeric_limits<std::uint32_t>::max(); }

// argon2_context declares its inputs mutable; they are only read unless one of
// the clearing flags is set, and none is.
std::uint8_t* input_bytes(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Expected<SecretBytes, CryptoError> argon2id_derive_full(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated_data,
    const Argon2idParams& params) {
  if (!fits_u32(password.size()) || !fits_u32(salt.size()) || !fits_u32(secret.size()) ||
      !fits_u32(associated_data.size()) || !fits_u32(params.output_size) ||
      params.output_size == 0) {
    return unexpected(CryptoError::InvalidArgument);
  }
  SecretBytes out(params.output_size);
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  context.pwd = input_bytes(password);
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = input_bytes(salt);
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.secret = input_bytes(secret);
  context.secretlen = static_cast<std::uint32_t>(secret.size());
  context.ad = input_bytes(associated_data);
  context.adlen = static_cast<std::uint32_t>(associated_data.size());
  context.t_cost = params.passes;
  context.m_cost = params.memory_kib;
  context.lanes = params.lanes;
  context.threads = params.lanes;
  // Pinned rather than left to the library's default, which a future release
  // could move; every stored envelope depends on it.
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = nullptr;
  context.free_cbk = nullptr;
  context.flags = ARGON2_DEFAULT_FLAGS;

  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc == ARGON2_OK) return out;
  // Resource failures are ours to report as such; everything else is a
  // parameter libargon2 refused.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL) {
    return unexpected(CryptoError::Backend);
  }
  return unexpected(CryptoError::InvalidArgument);
}

}  // namespace detail

Expected<SecretBytes, CryptoError> argon2id_derive(std::span<const std::uint8_t> password,
                                                   std::span<const std::uint8_t> salt,
                                                   const Argon2idParams& params) {
  return detail::argon2id_derive_full(password, salt, {}, {}, params);
}

}  // namespace vk::crypto
