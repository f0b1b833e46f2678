/*
 * Runs one thread that sleeps until the connection count falls to zero, waits out the delay and
 * calls the release function. pending_ remembers that fall, so an idle spell releases once and a
 * server that has had no connection yet releases nothing.
 */
#include "server/idle_memory.hpp"

#include <malloc.h>

#include <utility>

namespace tally::server {

void mapLargeBlocksApart(std::size_t threshold) { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold)); }

IdleMemory::IdleMemory(std::function<void()> release, std::chrono::milliseconds delay)
    : release_(release ? std::move(release) : [] { ::malloc_trim(0); }), delay_(delay) {
  thread_ = std::thread([this] { run(); });
}

IdleMemory::~IdleMemory() {
  {
    const base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notifyOne();
  thread_.join();
}

void IdleMemory::connectionOpened() {
  const base::MutexLock lock(mutex_);
  ++open_;
}

void IdleMemory::connectionClosed() {
  bool idle = false;
  {
    const base::MutexLock lock(mutex_);
    idle = --open_ == 0;
    pending_ = pending_ || idle;
  }
  if (idle) changed_.notifyOne();
}

void IdleMemory::run() {
  base::MutexLock lock(mutex_);
  for (;;) {
    while (!due()) changed_.wait(lock);
    if (stopping_) return;
    // Idle for the whole delay, or a connection came and the wait starts
    // again when the last one closes.
    const auto end = base::ConditionVariable::Clock::now() + delay_;
    while (!interrupted() && changed_.waitUntil(lock, end)) {
    }
    if (interrupted()) continue;
    pending_ = false;
    // Connections can open and close while the release runs. pending_ is cleared before it, so a
    // fall to zero meanwhile is kept for the next round.
    lock.unlock();
    release_();
    lock.lock();
  }
}

}  // namespace tally::server
