// What clang's thread-safety analysis must catch in code that uses
// base/mutex.hpp. thread_safety_probe.sh compiles this file once per case
// (PROBE_CASE), with -Wthread-safety -Werror, and expects case 0 to pass and
// every other case to fail with the diagnostic it names. A case that passes
// means the annotations have gone quiet: the macros expand to nothing, or an
// attribute lost its meaning.
#include "base/mutex.hpp"

#include <mutex>

namespace probe {

class Counter {
 public:
  void add() TALLY_EXCLUDES(mutex_);
  int wait() TALLY_EXCLUDES(mutex_);

 private:
  void bumpLocked() TALLY_REQUIRES(mutex_) { ++value_; }

  tally::base::Mutex mutex_;
  tally::base::ConditionVariable changed_;
  int value_ TALLY_GUARDED_BY(mutex_) = 0;
};

#if PROBE_CASE == 0
// Everything as the converted classes do it: a scoped lock, a locked helper,
// work outside the lock in the middle, and a wait written as a loop.
void Counter::add() {
  tally::base::MutexLock lock(mutex_);
  bumpLocked();
  lock.unlock();
  changed_.notifyAll();
  lock.lock();
  ++value_;
}
int Counter::wait() {
  int seen = 0;
  {
    tally::base::MutexLock lock(mutex_);
    while (value_ == 0) changed_.wait(lock);
    seen = value_;
  }
  if (mutex_.try_lock()) {
    seen += value_;
    mutex_.unlock();
  }
  return seen;
}
#elif PROBE_CASE == 1
// A guarded member written without the lock.
void Counter::add() { ++value_; }
#elif PROBE_CASE == 2
// A helper that needs the lock, called without it.
void Counter::add() { bumpLocked(); }
#elif PROBE_CASE == 3
// A member written after the scoped lock let go of the mutex.
void Counter::add() {
  tally::base::MutexLock lock(mutex_);
  lock.unlock();
  ++value_;
}
#elif PROBE_CASE == 4
// A wait's predicate as a lambda: checked as a function of its own, which
// does not hold the lock.
int Counter::wait() {
  tally::base::MutexLock lock(mutex_);
  const auto ready = [this] { return value_ != 0; };
  while (!ready()) changed_.wait(lock);
  return 1;
}
#elif PROBE_CASE == 5
// A function that takes the lock, called with it held (it would deadlock).
void Counter::add() {
  tally::base::MutexLock lock(mutex_);
  (void)wait();
}
#elif PROBE_CASE == 6
// std::lock_guard carries no annotations: the analysis does not see the lock.
void Counter::add() {
  const std::lock_guard<tally::base::Mutex> lock(mutex_);
  ++value_;
}
#endif

}  // namespace probe
