// Fuzz entry: a message of the page bridge on the WebKitGTK back end's
// script-message channel.
// Properties: a message reads only when the text is a JSON object with a
// string "cmd", which becomes the command as it is; the arguments are "args"
// as the JSON reader reads them, or the empty object; keys given twice inside
// "args" are marked, and none are marked when the text gives no key twice;
// every refusal is the one fixed text, or, for a text with a \u escape, one
// that names an argument and a lone surrogate, the argument as the page wrote
// it (a lone surrogate in its key named as its escape, never as U+FFFD).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/gtk/page_message.hpp"
#include "fuzz_check.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"

namespace {

// Whether `text` holds U+FFFD, as itself or as an escape of any case.
bool names_replacement_character(std::string_view text) {
  if (text.find("\xEF\xBF\xBD") != std::string_view::npos) return true;
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("\\ufffd") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto message = vk::framework::read_page_message(text);
  const auto value = vk::json::read_json(text);
  const bool well_formed =
      value && value->is_object() && value->contains("cmd") && (*value)["cmd"].is_string();
  VK_FUZZ_CHECK(message.has_value() == well_formed);
  if (!message) {
    const std::string_view error = message.error();
    if (error != vk::framework::kInvalidPageMessage) {
      VK_FUZZ_CHECK(text.find("\\u") != std::string_view::npos);
      VK_FUZZ_CHECK(error.starts_with("invalid args `"));
      VK_FUZZ_CHECK(error.find("` for command `") != std::string_view::npos);
      VK_FUZZ_CHECK(error.ends_with(", expected a string of valid UTF-16"));
      // The character that stands for a lone surrogate where one must be
      // read is never what the refusal names.
      if (!names_replacement_character(text)) VK_FUZZ_CHECK(!names_replacement_character(error));
    }
    return 0;
  }
  VK_FUZZ_CHECK(message->command == (*value)["cmd"].get<std::string>());
  const auto args = value->find("args");
  VK_FUZZ_CHECK(vk::json::json_values_equal(
      message->args, args != value->end() ? *args : nlohmann::json::object()));
  const bool no_repeats = vk::json::read_json(text, {.reject_duplicate_keys = true}).has_value();
  if (no_repeats) VK_FUZZ_CHECK(message->repeated_keys.empty());
  if (!message->repeated_keys.empty()) VK_FUZZ_CHECK(!no_repeats);
  return 0;
}
