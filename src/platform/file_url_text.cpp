/*
 * Percent-encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "platform/file_url_text.hpp"

namespace vk::platform {

void append_url_path_bytes(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char byte : bytes) {
    // Unsigned, 0xE9 splits into 14 and 9 and gives "%E9"; a negative char would index outside
    // kHex.
    const auto c = static_cast<unsigned char>(byte);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      out.push_back(byte);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

}  // namespace vk::platform
