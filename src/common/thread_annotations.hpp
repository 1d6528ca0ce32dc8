/*
 * Puts the attributes behind macros that all go through VK_THREAD_ANNOTATION, so a single switch
 * decides whether they expand to anything. They only inform a compile-time check: none of them
 * takes or releases a lock.
 */
#pragma once
// Clang's thread-safety analysis attributes; empty for other compilers.
#if defined(__clang__)
#define VK_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Other compilers accept code that breaks the declared lock rules; only a Clang build with the
// analysis warnings on reports it.
#define VK_THREAD_ANNOTATION(x)
#endif

#define VK_CAPABILITY(x) VK_THREAD_ANNOTATION(capability(x))
#define VK_SCOPED_CAPABILITY VK_THREAD_ANNOTATION(scoped_lockable)
#define VK_GUARDED_BY(x) VK_THREAD_ANNOTATION(guarded_by(x))
// Protects what the pointer points to, not the pointer itself.
#define VK_PT_GUARDED_BY(x) VK_THREAD_ANNOTATION(pt_guarded_by(x))
#define VK_ACQUIRED_BEFORE(...) VK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VK_ACQUIRED_AFTER(...) VK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VK_REQUIRES(...) VK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VK_REQUIRES_SHARED(...) VK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VK_ACQUIRE(...) VK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VK_ACQUIRE_SHARED(...) VK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VK_RELEASE(...) VK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VK_RELEASE_SHARED(...) VK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VK_RELEASE_GENERIC(...) VK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means success, as in VK_TRY_ACQUIRE(true, mutex).
#define VK_TRY_ACQUIRE(...) VK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VK_EXCLUDES(...) VK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VK_RETURN_CAPABILITY(x) VK_THREAD_ANNOTATION(lock_returned(x))
#define VK_NO_THREAD_SAFETY_ANALYSIS VK_THREAD_ANNOTATION(no_thread_safety_analysis)
