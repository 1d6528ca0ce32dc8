#pragma once
// The process's allocator, where a caller needs more of it than malloc/free.

namespace vk::platform {

// Hands back to the system the memory the allocator holds free. glibc keeps
// what a freed structure occupied for later reuse, in the arena of the thread
// that allocated it, where another thread's large blocks never reuse it; a
// caller that just dropped a large transient structure (an argument tree) and
// is about to allocate large blocks calls this first, so the two never
// occupy memory together. It walks every arena and returns whole pages to the
// system, so it costs milliseconds: not for small work. Never fails.
void release_free_heap() noexcept;

}  // namespace vk::platform
