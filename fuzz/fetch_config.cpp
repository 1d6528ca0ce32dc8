// Fuzz entry: the `clientConfig` argument of the fetch plugin's `fetch`, read
// from one JSON value.
// Properties:
//  - a refusal is the framework's argument error or an unparsable URL;
//  - what reads asks for a method that is a token and not CONNECT, TRACE or
//    TRACK, and only headers a page may set, with values on one line;
//  - a key the reader does not know changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/plugins/fetch_plugin.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"

namespace {

bool one_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string outcome(const vk::Expected<vk::framework::FetchClientConfig, std::string>& read) {
  if (!read) return "error " + read.error();
  std::string text = read->request.method + ' ' + read->request.url + ' ' +
                     std::to_string(read->max_redirections) + ' ' +
                     std::to_string(read->request.connect_timeout.count());
  for (const auto& [name, value] : read->request.headers) text += ' ' + name + ':' + value;
  if (read->request.body) text += " body " + std::to_string(read->request.body->size());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = vk::json::read_json(vk::fuzz::as_text(data, size));
  if (!value) return 0;
  const auto read = vk::framework::read_fetch_client_config(*value, "fetch");
  if (!read) {
    const std::string& error = read.error();
    VK_FUZZ_CHECK(error.starts_with("invalid args `clientConfig` for command `fetch`: ") ||
                  error.starts_with("invalid URL: "));
  } else {
    const std::string& method = read->request.method;
    VK_FUZZ_CHECK(!method.empty() && method != "CONNECT" && method != "TRACE" &&
                  method != "TRACK" && one_line(method) &&
                  method.find_first_of(" :/") == std::string::npos);
    VK_FUZZ_CHECK(read->request.url == read->url.href());
    for (const auto& [name, header] : read->request.headers) {
      VK_FUZZ_CHECK(!name.empty() && name.find_first_of(" :\r\n") == std::string::npos);
      VK_FUZZ_CHECK(one_line(header));
    }
  }
  if (value->is_object() && !value->contains("zzUnknownKey")) {
    auto widened = *value;
    widened["zzUnknownKey"] = 1;
    VK_FUZZ_CHECK(outcome(vk::framework::read_fetch_client_config(widened, "fetch")) ==
                  outcome(read));
  }
  return 0;
}
