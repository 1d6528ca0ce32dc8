/*
 * Covers the places where a string leaves plaintext behind without freeing a block: the tail of a
 * shortened text and the characters stored inside the object; heap blocks are left to the
 * allocator.
 */
#include "common/secret_text.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <utility>

namespace vk {

namespace detail {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace detail

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  // Moving a short text copies its characters, so the source object would still hold them.
  other.wipe_inline();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.wipe_inline();
  }
  return *this;
}

SecretText::~SecretText() { wipe_inline(); }

void SecretText::resize(std::size_t size) {
  // This must come first: shrinking keeps the buffer, so no deallocation would wipe the dropped
  // bytes.
  if (size < text_.size()) detail::wipe_bytes(text_.data() + size, text_.size() - size);
  text_.resize(size);
}

void SecretText::clear() noexcept {
  wipe_inline();
  text_.clear();
  text_.shrink_to_fit();  // the heap buffer goes back through the wiping allocator
  wipe_inline();
}

void SecretText::wipe_inline() noexcept {
  const auto data = reinterpret_cast<std::uintptr_t>(text_.data());
  const auto self = reinterpret_cast<std::uintptr_t>(&text_);
  if (data >= self && data < self + sizeof text_) {
    // The characters and the terminator, within the object.
    detail::wipe_bytes(text_.data(), text_.capacity());
  }
}

}  // namespace vk
