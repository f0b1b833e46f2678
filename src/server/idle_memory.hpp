#pragma once

#include "base/mutex.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace tally::server {

// Hands the memory that the allocator keeps after a burst of requests back
// to the system once the server has had no connection for a while.
//
// glibc keeps freed memory in the arena of the thread that freed it, and a
// busy server spreads its allocations over one arena per thread; after a
// long run most of what those arenas hold is free but still resident, and it
// creeps up as the load goes on (by half in a quarter of an hour at 256
// connections). Returning it while requests run would
// cost them time for nothing, since the next request would take it again;
// an idle server has no such use for it.
// Makes every block of at least `threshold` bytes a mapping of its own,
// given back to the system as soon as it is freed. glibc otherwise raises
// that threshold after the first big block is freed, serves the later ones
// (a reply of the whole history is some megabytes) from the arena of the
// thread at hand, and keeps the top of each arena, where they were, for
// good: a burst of big replies left about 20 MB with every thread, which
// no trimming gives back. Call once at start-up.
inline constexpr std::size_t kLargeBlock = 1 << 20;
void mapLargeBlocksApart(std::size_t threshold = kLargeBlock);

class IdleMemory {
 public:
  static constexpr std::chrono::milliseconds kDelay{1000};

  // `release` gives the free memory back (malloc_trim by default); it runs
  // on a thread of this object's own, `delay` after the last connection
  // closed, unless one opened in between.
  explicit IdleMemory(std::function<void()> release = {}, std::chrono::milliseconds delay = kDelay);
  ~IdleMemory();
  IdleMemory(const IdleMemory&) = delete;
  IdleMemory& operator=(const IdleMemory&) = delete;

  void connectionOpened() TALLY_EXCLUDES(mutex_);
  void connectionClosed() TALLY_EXCLUDES(mutex_);

  // Counts one connection for as long as it lives.
  class Connection {
   public:
    explicit Connection(IdleMemory& idle) : idle_(idle) { idle_.connectionOpened(); }
    ~Connection() { idle_.connectionClosed(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

   private:
    IdleMemory& idle_;
  };

 private:
  void run() TALLY_EXCLUDES(mutex_);
  // Whether the thread has something to do: stop, or wait out the delay.
  bool due() const TALLY_REQUIRES(mutex_) { return stopping_ || (pending_ && open_ == 0); }
  // Whether the delay's wait is over early: stop, or a connection opened.
  bool interrupted() const TALLY_REQUIRES(mutex_) { return stopping_ || open_ != 0; }

  std::function<void()> release_;
  const std::chrono::milliseconds delay_;
  base::Mutex mutex_;
  base::ConditionVariable changed_;
  std::size_t open_ TALLY_GUARDED_BY(mutex_) = 0;
  bool pending_ TALLY_GUARDED_BY(mutex_) =
      false;  // the last connection closed and nothing was released since
  bool stopping_ TALLY_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace tally::server
