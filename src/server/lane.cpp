/*
 * Runs posted jobs on a fixed set of threads, taken from the queue in the order they came. A job
 * holds its place in taken_ from tryPost until serve has finished it.
 */
#include "server/lane.hpp"

#include <algorithm>

namespace tally::server {

Lane::Lane(std::string name, std::size_t threads, std::size_t queue)
    : name_(std::move(name)), threadCount_(std::max<std::size_t>(threads, 1)), queueLimit_(queue) {
  threads_.reserve(threadCount_);
  try {
    for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { serve(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a thread that is not
    // joined would end the program.
    stop();
    throw;
  }
}

Lane::~Lane() { stop(); }

void Lane::stop() noexcept {
  {
    const base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notifyAll();
  for (std::thread& thread : threads_) thread.join();
}

bool Lane::tryPost(std::function<void()> job) {
  {
    const base::MutexLock lock(mutex_);
    // With 2 threads and a queue of 8, the eleventh unfinished job is refused.
    if (taken_ >= threadCount_ + queueLimit_) return false;
    ++taken_;
    waiting_.push_back(std::move(job));
  }
  wake_.notifyOne();
  return true;
}

void Lane::serve() {
  base::MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && waiting_.empty()) wake_.wait(lock);
    // Jobs still waiting run even when stopping: each one stands for a
    // request whose coroutine waits for it.
    if (waiting_.empty()) return;
    std::function<void()> job = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    job();
    // Frees what the job captured before the lock is taken again.
    job = nullptr;
    lock.lock();
    --taken_;
  }
}

}  // namespace tally::server
