#pragma once
// The update packages the release steps make, as the updater binds them to
// the version a manifest announces: their file names, and a Debian package's
// own version.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vk::app {

// The Debian version of a semantic version: MAJOR.MINOR.PATCH, then "~" and
// the pre-release (so it sorts before its release), then "+" and the build
// metadata. Fails with a sentence when `version` is not a semantic version or
// its pre-release or build holds a "-", which a Debian version without a
// revision cannot. Pure.
[[nodiscard]] Expected<std::string, std::string> debian_version(std::string_view version);

// The file name of the package of `version` for the updater's `platform`:
// "linux-x86_64" velkor-orvane_DEBIAN-VERSION_amd64.deb, "windows-x86_64"
// velkor-orvane-VERSION-setup.exe. Fails with a sentence for another platform
// or a version that has no such name. Pure.
[[nodiscard]] Expected<std::string, std::string> release_package_name(std::string_view version,
                                                                      std::string_view platform);

// Whether the Debian package `package` says it is `version` (its control
// field `Version` equal to `debian_version(version)`), as `dpkg_deb --field`
// reads it. Fails with a sentence when the versions differ or the field
// cannot be read: the tool missing, failing, or still running after `bound`
// (it is then killed). Blocks for up to `bound`; any thread.
[[nodiscard]] Expected<void, std::string> check_debian_package_version(
    const std::filesystem::path& package, std::string_view version,
    const std::filesystem::path& dpkg_deb = "/usr/bin/dpkg-deb",
    std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace vk::app
