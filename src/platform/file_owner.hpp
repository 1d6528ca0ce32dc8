#pragma once
// Whether a folder entry belongs to the user this process runs as, for
// sweeping shared folders (the system's temporary folder) of what is ours.
#include <filesystem>

namespace vk::platform {

// True when the entry itself (a link is not followed) is owned by the user
// the process runs as. On Linux its owner is compared with the effective
// user; any failure to look counts as false. On Windows every user has a
// temporary folder of their own, which holds nothing of other users: true
// for every entry. Thread-safe.
[[nodiscard]] bool entry_owned_by_current_user(const std::filesystem::path& path) noexcept;

// True when the entry itself (a link is not followed) is a folder of the
// user the process runs as that only that user may enter: on Linux owned by
// the effective user with mode 0700 (as `make_private_folder` makes one), so
// no other account can have put or changed anything in it; any failure to
// look counts as false. On Windows, where every user's temporary folder is
// their own, true for every folder that is not a link. Thread-safe.
[[nodiscard]] bool folder_private_to_current_user(const std::filesystem::path& path) noexcept;

}  // namespace vk::platform
