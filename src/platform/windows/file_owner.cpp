#include "platform/file_owner.hpp"

namespace vk::platform {

bool entry_owned_by_current_user(const std::filesystem::path& /*path*/) noexcept { return true; }

}  // namespace vk::platform
