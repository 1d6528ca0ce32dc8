/*
 * Keeps secret bytes in one heap buffer that is wiped before it is freed. Growth from appending,
 * reserving or resizing goes through one routine that moves the contents to a zeroed block. Bytes
 * between the size and the capacity stay zero, which lets resizing expose them without clearing
 * them first.
 */
#include "common/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vk {

SecretBytes::SecretBytes(std::size_t size) { resize(size); }

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBytes SecretBytes::from_text(std::string_view text) {
  SecretBytes out;
  out.append(text);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() noexcept {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::grow_to(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Allocated before the old block is touched, so a throwing allocation leaves the contents
  // intact.
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  std::memset(fresh, 0, capacity);
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  // Saved first because clear() resets the size to 0.
  const std::size_t size = size_;
  clear();
  data_ = fresh;
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::reserve(std::size_t capacity) { grow_to(capacity); }

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) {
    // Doubling keeps repeated small appends from copying each time: with 30 of 32 bytes used,
    // adding 10 gives max(40, 64) = 64.
    grow_to(std::max(size_ + bytes.size(), capacity_ * 2));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBytes::append(std::string_view text) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBytes::resize(std::size_t size) {
  if (size > capacity_) grow_to(size);
  // Wipes the dropped tail, so a later resize upwards within the capacity shows zeros, not old
  // bytes.
  if (size < size_) OPENSSL_cleanse(data_ + size, size_ - size);
  size_ = size;
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // Empty spans may carry null pointers, so they are settled before the compare.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vk
