#pragma once
// The update feed's manifest "latest.json": a JSON object
//   {"version": text, "notes"?: text, "pub_date"?: text,
//    "platforms": {"<platform>": {"url": "https://...", "signature": text}, ...}}
// where `signature` is the standard Base64 of the package's minisign signature
// file. Other members are ignored. Pure; thread-safe.
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vk::framework {

// The platform names a manifest lists packages under.
inline constexpr std::string_view kLinuxPlatform = "linux-x86_64";
inline constexpr std::string_view kWindowsPlatform = "windows-x86_64";

// A manifest longer than this is refused.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// What a manifest says about one platform's package.
struct UpdateManifest {
  std::string version;
  std::string notes;     // "" when absent
  std::string pub_date;  // "" when absent
  std::string url;       // https, parsed and written back
  std::string signature;
};

// A package URL as every copy of the program takes it: an https URL with a
// host, without credentials, with a port other than 0 and no label "xn--..."
// that is not Punycode of a non-ASCII name. The URL as read and written back
// (`href`, what the program fetches), or why it is refused: "is not a URL
// (REASON)", "is not an https URL", "carries credentials", "has port 0" or
// "has a host that is not a valid internationalized name" (the phrase
// follows "the package URL"). The release steps ask the same before they
// write a manifest. Pure; thread-safe.
[[nodiscard]] Expected<std::string, std::string> read_package_url(std::string_view text);

// Reads the manifest and picks `platform`'s package. Fails with a sentence
// when the text is too long or not JSON, a member is missing or of the wrong
// type, the platform has no package, or its URL is refused by
// `read_package_url`.
[[nodiscard]] Expected<UpdateManifest, std::string> parse_update_manifest(
    std::string_view text, std::string_view platform);

}  // namespace vk::framework
