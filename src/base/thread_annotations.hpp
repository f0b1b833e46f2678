#pragma once

// Attributes for clang's thread-safety analysis (-Wthread-safety, an error
// in the builds that pass -DTALLY_WERROR=ON): they say which mutex guards a
// member and which lock a function needs, takes or gives back, and the
// compiler checks every access against them. Other compilers see nothing.
// Only our own Mutex, SharedMutex and their locks (base/mutex.hpp) carry the annotations;
// a std::mutex taken with std::lock_guard is invisible to the analysis.

#if defined(__clang__)
#define TALLY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALLY_THREAD_ANNOTATION(x)
#endif

// A type that is a lock: "mutex".
#define TALLY_CAPABILITY(x) TALLY_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime (MutexLock).
#define TALLY_SCOPED_CAPABILITY TALLY_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the mutex held.
#define TALLY_GUARDED_BY(x) TALLY_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose target is read or written only with the mutex held.
#define TALLY_PT_GUARDED_BY(x) TALLY_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the mutex (for the private helpers a locked function calls).
#define TALLY_REQUIRES(...) TALLY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the mutex: the function takes it.
#define TALLY_EXCLUDES(...) TALLY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the mutex and returns holding it; gives it back; or
// takes it when it returns `result`.
#define TALLY_ACQUIRE(...) TALLY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TALLY_RELEASE(...) TALLY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TALLY_TRY_ACQUIRE(...) TALLY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The same for a lock held shared, by many readers at once (SharedMutex).
#define TALLY_ACQUIRE_SHARED(...) TALLY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TALLY_RELEASE_SHARED(...) TALLY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// The analysis stays out of this function. Each use says why in a comment.
#define TALLY_NO_THREAD_SAFETY_ANALYSIS TALLY_THREAD_ANNOTATION(no_thread_safety_analysis)
