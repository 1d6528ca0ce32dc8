#pragma once
// How a request on the application's own scheme is answered from the asset
// table. The framework's scheme handler calls `serve_asset_request` with the
// request's path; pages (a served key ending ".html") then get their
// content-security policy (see page_policy.hpp).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "config/asset_table.hpp"

namespace vk::config {

struct ServedAsset {
  // The entry that answered, such as "/studio/index.html".
  std::string key;
  // The file's bytes, as stored. A ".gz" file is answered as the gzip file
  // it is: the response must not claim a Content-Encoding, or the webview
  // would unpack it.
  std::vector<std::uint8_t> body;
  // The Content-Type, chosen by the key's extension.
  std::string_view media_type;
};

// Answers a request path such as "/studio/?tab=1#top":
//  1. the query and fragment are dropped and the rest is percent-decoded;
//  2. one leading "/" and then one trailing "/" are dropped; an empty path
//     stands for "index.html";
//  3. the keys "/" + path, then + ".html", then + "/index.html", then
//     "/index.html" are tried in turn, and the first that decodes is served.
// Fails with "asset not found: " + the path of step 2 when none does (only
// when the table has no usable "/index.html"). Pure; any thread.
[[nodiscard]] Expected<ServedAsset, std::string> serve_asset_request(const AssetTable& table,
                                                                     std::string_view url_path);

// "%XX" (two hexadecimal digits, either case) becomes that byte; any other
// "%" stays as written. The result may hold any byte; callers only look it
// up, never use it as a file path.
[[nodiscard]] std::string percent_decode(std::string_view text);

// A page: a key whose extension is "html" or "htm" in any case, so served
// as "text/html". Every page gets the policy; the generator hashes the inline
// scripts of every page.
[[nodiscard]] bool is_page_key(std::string_view key) noexcept;

// A document the web engine runs scripts in when it is shown, as a page or in
// a frame: a page, and an SVG or XML file (their media types). Each goes out
// under the content-security policy, so an inline script no hash admits is
// refused there too.
[[nodiscard]] bool is_scripted_document_key(std::string_view key) noexcept;

// A script file: extension "js" or "mjs" in any case.
[[nodiscard]] bool is_script_key(std::string_view key) noexcept;

// The Content-Type for a key's extension (case-insensitive);
// "application/octet-stream" for unknown ones.
[[nodiscard]] std::string_view media_type_for(std::string_view key) noexcept;

}  // namespace vk::config
