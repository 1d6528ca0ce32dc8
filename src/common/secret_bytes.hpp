#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vk {

// Owner of key material, key texts, passphrases and plaintexts. Move-only; the
// whole capacity is overwritten with zeros (OPENSSL_cleanse, which the compiler
// cannot elide) on destruction, on reassignment and whenever storage is
// replaced by growth, so no copy of a secret is left behind in freed memory.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  static SecretBytes from_text(std::string_view text);

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  // The bytes seen as text (for key texts and passphrases); no copy is made.
  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // Reserves capacity once, so appending a large plaintext never reallocates
  // (and so never leaves a stale copy behind).
  void reserve(std::size_t capacity);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  void resize(std::size_t size);  // new bytes are zero
  // Wipes and releases everything.
  void clear() noexcept;

 private:
  void grow_to(std::size_t capacity);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Constant-time comparison of two byte sequences of equal length; unequal
// lengths compare unequal.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) noexcept;

}  // namespace vk
