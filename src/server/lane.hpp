#pragma once

#include "base/mutex.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tally::server {

// Threads of their own for one kind of slow work (the password checks of
// logins), with a bounded queue in front of them. A flood of that work waits
// here, or is turned away, instead of filling the shared workers that every
// other route needs. Thread-safe.
class Lane {
 public:
  // Starts `threads` threads (at least one); up to `queue` jobs may wait
  // while all of them are busy. Throws std::system_error when a thread
  // cannot start.
  Lane(std::string name, std::size_t threads, std::size_t queue);
  // Runs the jobs still waiting, then joins the threads.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Hands `job` to a thread of the lane. False, and the job dropped unrun,
  // when every thread is busy and `queue` jobs wait already. A job must not
  // throw.
  bool tryPost(std::function<void()> job) TALLY_EXCLUDES(mutex_);

  const std::string& name() const noexcept { return name_; }
  std::size_t threads() const noexcept { return threadCount_; }
  std::size_t queueLimit() const noexcept { return queueLimit_; }

 private:
  void serve() TALLY_EXCLUDES(mutex_);
  void stop() noexcept TALLY_EXCLUDES(mutex_);

  const std::string name_;
  const std::size_t threadCount_;
  const std::size_t queueLimit_;
  base::Mutex mutex_;
  base::ConditionVariable wake_;
  std::deque<std::function<void()>> waiting_ TALLY_GUARDED_BY(mutex_);
  std::size_t taken_ TALLY_GUARDED_BY(mutex_) = 0;  // jobs running or waiting
  bool stopping_ TALLY_GUARDED_BY(mutex_) = false;
  // Last, so that the threads start once everything they use is made.
  std::vector<std::thread> threads_;
};

}  // namespace tally::server
