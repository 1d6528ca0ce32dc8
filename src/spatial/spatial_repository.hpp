#pragma once
// The open repository that unlocking puts into the state's slot. Only its
// presence matters so far; its store handle and root key arrive with opening.

namespace vk::spatial {

struct SpatialRepository {};

}  // namespace vk::spatial
