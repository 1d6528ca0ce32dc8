#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vk {

// The SHA-256 digest (FIPS 180-4) of `bytes`. Never fails; re-entrant.
[[nodiscard]] std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);

// The SHA-256 digest (FIPS 180-4) of `bytes` as 64 lower-case hexadecimal
// digits, two per digest byte, high nibble first. Never fails; re-entrant.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// SHA-256 over input fed in pieces, for data that is never held whole (a file
// read through one buffer). Feeding the pieces gives the digest of their
// concatenation. Move-only; one owner; not thread-safe. Library failures are
// fatal, as for `sha256_hex`.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // The digest of everything fed so far. The hasher is spent afterwards:
  // a further update or finish is a fatal fault.
  [[nodiscard]] std::array<std::uint8_t, 32> finish();
  // The same digest as 64 lower-case hexadecimal digits.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Context;
  Context* context_;
};

}  // namespace vk
