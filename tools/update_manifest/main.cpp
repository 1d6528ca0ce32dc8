// vk-update-manifest: the release steps' check that the program will take
// what they publish, made with the program's own reader of the update feed.
//
//   vk-update-manifest --url URL        the package URL a manifest would carry;
//                                       prints it as the program reads it
//   vk-update-manifest --manifest FILE  a whole manifest (linux-x86_64's entry)
//
// Exits 0 when every copy of the program takes it; 1 with the reason on
// standard error when none would; 2 for a bad command line.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/plugins/update_manifest.hpp"
#include "platform/file_system.hpp"

namespace {

int usage(const char* message) {
  std::fprintf(stderr,
               "vk-update-manifest: %s\nusage: vk-update-manifest --url URL | --manifest FILE\n",
               message);
  return 2;
}

int refused(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage("one option and its value");
  const std::string_view option = argv[1];
  const std::string_view value = argv[2];
  if (option == "--url") {
    auto url = vk::framework::read_package_url(value);
    if (!url) return refused("the package URL " + url.error());
    std::printf("%s\n", url->c_str());
    return 0;
  }
  if (option == "--manifest") {
    // Twice the reader's own limit, so that it is the reader that refuses.
    auto text = vk::platform::read_regular_file(std::filesystem::path(std::string(value)),
                                                2 * vk::framework::kMaxManifestBytes,
                                                vk::platform::FinalLink::Follow);
    if (!text) return refused("the manifest cannot be read: " + text.error().message());
    auto manifest = vk::framework::parse_update_manifest(*text, vk::framework::kLinuxPlatform);
    if (!manifest) return refused(manifest.error());
    return 0;
  }
  return usage("unknown option");
}
