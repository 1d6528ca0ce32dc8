#pragma once
// File identities: what a path names without following a final link, and its
// canonical form. On Linux a symbolic link counts as a link or junction (the
// name-surrogate reparse points of other platforms).
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/expected.hpp"

namespace vk::platform {

enum class EntryKind { Missing, Directory, RegularFile, Link, Other };

// What the path itself is; a final link is not followed. Errors other than
// "does not exist" (access denied, a non-directory on the way) are returned.
[[nodiscard]] Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path);

// The canonical absolute path with every link resolved; the path must exist.
[[nodiscard]] Expected<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path);

// True when some component of the path is "..".
[[nodiscard]] bool has_parent_component(const std::filesystem::path& path);

// A file URL for an absolute path: "file://" followed by the path with every
// byte outside the unreserved set and "/" percent-encoded, so no character of
// the path can start a query or fragment. Absent for a relative path.
[[nodiscard]] std::optional<std::string> file_url(const std::filesystem::path& path);

}  // namespace vk::platform
