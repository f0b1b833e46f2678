#include "server/idle_memory.hpp"

#include <malloc.h>

#include <utility>

namespace tally::web {

void mapLargeBlocksApart(std::size_t threshold) { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold)); }

IdleMemory::IdleMemory(std::function<void()> release, std::chrono::milliseconds delay)
    : release_(release ? std::move(release) : [] { ::malloc_trim(0); }), delay_(delay) {
  thread_ = std::thread([this] { run(); });
}

IdleMemory::~IdleMemory() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void IdleMemory::connectionOpened() {
  const std::lock_guard lock(mutex_);
  ++open_;
}

void IdleMemory::connectionClosed() {
  bool idle = false;
  {
    const std::lock_guard lock(mutex_);
    idle = --open_ == 0;
    pending_ = pending_ || idle;
  }
  if (idle) changed_.notify_one();
}

void IdleMemory::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || (pending_ && open_ == 0); });
    if (stopping_) return;
    // Idle for the whole delay, or a connection came and the wait starts
    // again when the last one closes.
    if (changed_.wait_for(lock, delay_, [this] { return stopping_ || open_ != 0; })) continue;
    pending_ = false;
    lock.unlock();
    release_();
    lock.lock();
  }
}

}  // namespace tally::web
