/*
 * Asks glibc's malloc to return free memory to the system.
 */
#include "platform/heap.hpp"

#include <malloc.h>

namespace vk::platform {

void release_free_heap() noexcept { (void)::malloc_trim(0); }

}  // namespace vk::platform
