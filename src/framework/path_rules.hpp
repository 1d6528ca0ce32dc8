#pragma once
// Path text operations for the page's "path" commands: pure functions over
// text, on the rules of one platform, that never touch the file system.
//
// Posix: "/" is the only separator and a root; nothing else is special.
// Windows: "\" and "/" both separate (answers use "\"); a root is a drive
// ("C:" relative to that drive's current folder, "C:\" absolute), a share
// ("\\server\share\") or a lone separator (the current drive's root); drive
// letters compare without case.
//
// Segments "." are dropped and ".." removes the segment before it; above a
// root ".." stays at the root, in a relative path it is kept. An empty
// result is ".". Thread-safe; no operation fails.
#include <span>
#include <string>
#include <string_view>

#include "platform/host.hpp"

namespace vk::framework {

enum class PathRules { Posix, Windows };

inline constexpr PathRules kNativePathRules =
    platform::kHostSystem == platform::HostSystem::Windows ? PathRules::Windows : PathRules::Posix;

// The path with "." and ".." resolved and separators folded; a trailing
// separator is kept.
[[nodiscard]] std::string path_normalize(std::string_view path, PathRules rules);
// The non-empty parts joined with the separator, then normalized.
[[nodiscard]] std::string path_join(std::span<const std::string> parts, PathRules rules);
// Everything before the last segment ("/a/b" -> "/a", "a" -> ".", "/" -> "/").
[[nodiscard]] std::string path_dirname(std::string_view path, PathRules rules);
// The last segment, without trailing separators; `suffix`, when the segment
// ends with it and is longer, is cut off.
[[nodiscard]] std::string path_basename(std::string_view path, std::string_view suffix,
                                        PathRules rules);
// The last segment's extension from its last "." ("a.tar.gz" -> ".gz"); empty
// when there is none or the segment only starts with "." (".profile").
[[nodiscard]] std::string path_extname(std::string_view path, PathRules rules);
// Whether the path names the same place from every current folder.
[[nodiscard]] bool path_is_absolute(std::string_view path, PathRules rules);
// The parts taken right to left until they make an absolute path, completed
// from `current` (an absolute path) when they do not; normalized, without a
// trailing separator except at a root.
[[nodiscard]] std::string path_resolve(std::span<const std::string> parts, std::string_view current,
                                       PathRules rules);

}  // namespace vk::framework
