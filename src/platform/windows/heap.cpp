#include "platform/heap.hpp"

#include <malloc.h>

namespace vk::platform {

// The C run-time's heap releases its free blocks to the system.
void release_free_heap() noexcept { (void)::_heapmin(); }

}  // namespace vk::platform
