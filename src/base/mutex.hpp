#pragma once

#include "base/thread_annotations.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace tally::base {

class MutexLock;

// A std::mutex that clang's thread-safety analysis knows as a lock, so that
// members marked TALLY_GUARDED_BY(mutex_) are checked at every access. Not
// recursive. Take it with MutexLock; lock() and unlock() are there for the
// rare owner that cannot use a scope.
class TALLY_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TALLY_ACQUIRE() { mutex_.lock(); }
  void unlock() TALLY_RELEASE() { mutex_.unlock(); }
  bool try_lock() TALLY_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction. unlock() lets go of it
// early and lock() takes it again (for work done outside the lock in the
// middle of a locked loop); the destructor gives it back only when held.
// Belongs to the thread that made it; not movable.
class TALLY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TALLY_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() TALLY_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TALLY_RELEASE() { lock_.unlock(); }
  void lock() TALLY_ACQUIRE() { lock_.lock(); }

 private:
  friend class ConditionVariable;
  std::unique_lock<std::mutex> lock_;
};

// A std::shared_mutex that the analysis knows: held shared by any number of
// readers at once (SharedLock), or by one writer alone (WriterLock), for data
// read far more often than written. Not recursive.
class TALLY_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TALLY_ACQUIRE() { mutex_.lock(); }
  void unlock() TALLY_RELEASE() { mutex_.unlock(); }
  void lock_shared() TALLY_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() TALLY_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex shared from construction to destruction.
class TALLY_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mutex) TALLY_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedLock() TALLY_RELEASE() { mutex_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex alone from construction to destruction.
class TALLY_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) TALLY_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() TALLY_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// A std::condition_variable that waits on a MutexLock. Each wait lets go of
// the lock's mutex while it sleeps and holds it again when it returns; it may
// return without a notify, so the caller waits in a loop over its condition,
// written out where the analysis sees the lock held (not in a predicate
// lambda, which the analysis checks as a function of its own, without the
// lock). Notifying needs no lock. The mutex must be held when waiting.
class ConditionVariable {
 public:
  using Clock = std::chrono::steady_clock;

  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void wait(MutexLock& lock) { changed_.wait(lock.lock_); }
  // False once `deadline` has passed.
  bool waitUntil(MutexLock& lock, Clock::time_point deadline) {
    return changed_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

  void notifyOne() noexcept { changed_.notify_one(); }
  void notifyAll() noexcept { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace tally::base
