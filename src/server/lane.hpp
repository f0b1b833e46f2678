#pragma once

#include "base/mutex.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tally::server {

// Threads of their own for one kind of slow work (the password checks of
// logins), with a bounded queue in front of them. A flood of that work waits
// here, or is turned away, instead of filling the shared workers that every
// other route needs. Each job belongs to a client (an address group), and
// the lane is shared fairly among them: one client holds at most its share
// of the places (running or waiting), so that a flood from one address
// leaves room for everyone else, and the threads take the waiting jobs one
// client at a time in turn, so that someone else's job does not wait behind
// the whole flood. Thread-safe.
class Lane {
 public:
  // Starts `threads` threads (at least one); up to `queue` jobs may wait
  // while all of them are busy, and one client may hold `share` of the
  // places in all (at least one; 0 or more than threads and queue
  // together: no bound of its own). Throws std::system_error when a thread
  // cannot start.
  Lane(std::string name, std::size_t threads, std::size_t queue, std::size_t share = 0);
  // Runs the jobs still waiting, then joins the threads.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Hands `job` of `client` to a thread of the lane. False, and the job
  // dropped unrun, when every thread is busy and `queue` jobs wait already,
  // or when `client` holds its share. A job must not throw.
  bool tryPost(std::function<void()> job, std::string_view client = {}) TALLY_EXCLUDES(mutex_);

  const std::string& name() const noexcept { return name_; }
  std::size_t threads() const noexcept { return threadCount_; }
  std::size_t queueLimit() const noexcept { return queueLimit_; }
  std::size_t share() const noexcept { return share_; }

 private:
  // The jobs of one client: those that wait, in order, and how many places
  // it holds (waiting and running).
  struct Client {
    std::deque<std::function<void()>> waiting;
    std::size_t taken = 0;
  };
  using Clients = std::map<std::string, Client, std::less<>>;

  void serve() TALLY_EXCLUDES(mutex_);
  void stop() noexcept TALLY_EXCLUDES(mutex_);

  const std::string name_;
  const std::size_t threadCount_;
  const std::size_t queueLimit_;
  const std::size_t share_;
  base::Mutex mutex_;
  base::ConditionVariable wake_;
  Clients clients_ TALLY_GUARDED_BY(mutex_);
  // The clients with a job waiting, in the order their turns come; each once.
  std::deque<Clients::iterator> turns_ TALLY_GUARDED_BY(mutex_);
  std::size_t taken_ TALLY_GUARDED_BY(mutex_) = 0;  // jobs running or waiting
  bool stopping_ TALLY_GUARDED_BY(mutex_) = false;
  // Last, so that the threads start once everything they use is made.
  std::vector<std::thread> threads_;
};

}  // namespace tally::server
