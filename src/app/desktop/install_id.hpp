#pragma once
// The install identity: a random version-4 UUID made once and kept in the
// file "install-id" of the application-data folder (36 characters and one
// line feed). Main thread; no lock (calls cannot overlap).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/random_token.hpp"
#include "framework/invocation.hpp"

namespace vk::app {

inline constexpr std::string_view kInstallIdFile = "install-id";
// A longer "install-id" is damaged: it is not read, and is replaced.
inline constexpr std::size_t kMaxInstallIdBytes = 4096;

// True when `text` is 36 characters with "-" at 8, 13, 18 and 23 and a hex
// digit (either case) everywhere else. Version and variant are not checked.
[[nodiscard]] bool is_install_id(std::string_view text) noexcept;

// The identity a file's bytes hold: the text without surrounding Unicode
// white space, when the bytes are UTF-8 and that text is an identity.
[[nodiscard]] std::optional<std::string> install_id_from_text(std::string_view text);

// The lower-case 8-4-4-4-12 text of 16 bytes, with the version (4) and the
// variant (10xx) set.
[[nodiscard]] std::string format_install_id(std::span<const std::uint8_t, 16> bytes);

// The identity kept in `app_data`, or a new one, stored before it is given
// out; the empty text when none can be read or made and stored. Neither the
// folder nor the file is ever followed when it is a link, or written when it
// is anything but a folder and a regular file: the answer is then "" and
// nothing changes. The file is opened without waiting on it and read only up
// to kMaxInstallIdBytes; a longer one is replaced like any damaged one. A new identity goes to a
// fresh temporary file (created exclusively, never through a link), flushed, then renamed into
// place.
[[nodiscard]] std::string load_or_create_install_id(const std::filesystem::path& app_data,
                                                    const RandomSource& random);

// The command: the identity of the application's own folder.
void vk_install_id(framework::Invocation invocation);

}  // namespace vk::app
