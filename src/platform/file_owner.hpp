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

}  // namespace vk::platform
