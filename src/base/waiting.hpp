#pragma once

#include <cstdint>

namespace tally::base {

// Thrown by a store operation, in place of waiting, on a thread that has said
// it must not wait (see NoWaiting): for a turn behind another operation of
// this process, for a lock of another process (SQLite's busy handler), for a
// write, which waits for the disk, or beyond kRowsWithoutWaiting rows of one
// result. Nothing has been changed by then, so the caller can run the whole
// operation again on a thread where waiting is fine. On purpose not a
// std::exception: no failure path of a handler may take it for a database
// error.
struct WouldWait {};

namespace detail {
inline thread_local bool noWaiting = false;
}  // namespace detail

// While it lives, the store operations of this thread throw WouldWait instead
// of waiting. For threads that serve many clients at once, which a single
// wait would hold up.
class NoWaiting {
 public:
  NoWaiting() noexcept : previous_(detail::noWaiting) { detail::noWaiting = true; }
  ~NoWaiting() { detail::noWaiting = previous_; }
  NoWaiting(const NoWaiting&) = delete;
  NoWaiting& operator=(const NoWaiting&) = delete;

 private:
  bool previous_;
};

inline bool waitingAllowed() noexcept { return !detail::noWaiting; }

// How many rows one result may give on a thread that must not wait: reading
// a larger one is work enough to hold up that thread's other clients. Kept
// small, since what was read of a larger result is read again.
inline constexpr std::int64_t kRowsWithoutWaiting = 256;

}  // namespace tally::base
