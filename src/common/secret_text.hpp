#pragma once
// Text that holds a plaintext (the JSON of a decrypted payload, the text about
// to be sealed): every buffer it ever holds is overwritten with zeros before
// it is released, on destruction, on growth, on truncation and when it is
// moved from. The one text type for plaintext payloads; SecretBytes is its
// counterpart for keys and other bytes.
//
// It appends like std::string, so the JSON writers write into it directly.
// Move-only. Not thread-safe; owned by one task at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vk {

namespace detail {

// Overwrites `size` bytes at `data` in a way the compiler cannot elide.
void wipe_bytes(void* data, std::size_t size) noexcept;

// std::allocator, wiping every block before it is freed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  explicit WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* data, std::size_t n) noexcept {
    wipe_bytes(data, n * sizeof(T));
    std::allocator<T>().deallocate(data, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

}  // namespace detail

class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text) { append(text); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  [[nodiscard]] const char* data() const noexcept { return text_.data(); }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return text_.capacity(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

  // Reserving the final size up front spares the copies that growth makes
  // (they are wiped all the same).
  void reserve(std::size_t capacity) { text_.reserve(capacity); }

  // Appending, as std::string does.
  SecretText& operator+=(char c) {
    text_ += c;
    return *this;
  }
  SecretText& operator+=(std::string_view text) { return append(text); }
  SecretText& append(std::string_view text) {
    text_.append(text.data(), text.size());
    return *this;
  }
  SecretText& append(const char* text, std::size_t size) {
    text_.append(text, size);
    return *this;
  }
  SecretText& append(std::size_t count, char c) {
    text_.append(count, c);
    return *this;
  }
  // Shortening wipes the bytes dropped; lengthening adds NUL bytes.
  void resize(std::size_t size);
  // Wipes the content and releases the storage.
  void clear() noexcept;

 private:
  using Buffer = std::basic_string<char, std::char_traits<char>, detail::WipingAllocator<char>>;

  // The allocator wipes what lives on the heap; a short text lives inside the
  // object itself, which only this wipes.
  void wipe_inline() noexcept;

  Buffer text_;
};

}  // namespace vk
