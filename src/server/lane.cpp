/*
 * Runs posted jobs on its own threads, taking one job from the client at the front of turns_ and
 * sending that client to the back if it has more. A job holds its place, in `taken_` and in its
 * client's `taken`, from tryPost() until it has run.
 */
#include "server/lane.hpp"

#include <algorithm>

namespace tally::server {

namespace {

std::size_t shareOf(std::size_t share, std::size_t places) {
  return share == 0 || share > places ? places : share;
}

}  // namespace

Lane::Lane(std::string name, std::size_t threads, std::size_t queue, std::size_t share)
    : name_(std::move(name)),
      threadCount_(std::max<std::size_t>(threads, 1)),
      queueLimit_(queue),
      share_(shareOf(share, threadCount_ + queueLimit_)) {
  threads_.reserve(threadCount_);
  try {
    for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { serve(); });
  } catch (...) {
    // No destructor runs for a constructor that throws, and destroying a joinable std::thread ends
    // the process; so the threads already started are joined here.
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

bool Lane::tryPost(std::function<void()> job, std::string_view client) {
  {
    const base::MutexLock lock(mutex_);
    if (taken_ >= threadCount_ + queueLimit_) return false;
    auto it = clients_.find(client);
    if (it == clients_.end()) it = clients_.emplace(std::string(client), Client{}).first;
    // The share is at least 1, so a client just added passes and no empty one stays behind.
    if (it->second.taken >= share_) return false;
    ++taken_;
    ++it->second.taken;
    if (it->second.waiting.empty()) turns_.push_back(it);
    it->second.waiting.push_back(std::move(job));
  }
  wake_.notifyOne();
  return true;
}

void Lane::serve() {
  base::MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && turns_.empty()) wake_.wait(lock);
    // Jobs still waiting run even when stopping: each one stands for a
    // request whose coroutine waits for it.
    if (turns_.empty()) return;
    const Clients::iterator client = turns_.front();
    turns_.pop_front();
    std::function<void()> job = std::move(client->second.waiting.front());
    client->second.waiting.pop_front();
    // Its next job waits for the other clients' turns.
    if (!client->second.waiting.empty()) turns_.push_back(client);
    lock.unlock();
    job();
    // Frees what the job captured before the lock is taken again.
    job = nullptr;
    lock.lock();
    --taken_;
    // Until here the running job's own place kept `taken` above 0, so the iterator stayed valid
    // while unlocked.
    if (--client->second.taken == 0) clients_.erase(client);
  }
}

}  // namespace tally::server
