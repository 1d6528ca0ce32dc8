/*
 * Repairs arbitrary bytes into valid UTF-8 in one pass, driven by the shared decoder.
 */
#include "app/lossy_utf8.hpp"

#include "common/utf8.hpp"

namespace vk::app {

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, at);
    if (step.code_point == kInvalidUtf8) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(bytes.substr(at, step.length));
    }
    // Ill-formed steps advance too; a zero length would loop forever.
    at += step.length;
  }
  return text;
}

}  // namespace vk::app
