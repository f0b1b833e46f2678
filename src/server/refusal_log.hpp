#pragma once

#include "base/mutex.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tally::server {

// What the server refused for want of room, told to the operator in one line
// per burst rather than one per connection, so that a flood cannot flood the
// log as well:
//
//   [TALLY] 2026/12/21 - 14:05:09 | refused 4488 connections over TALLY_MAX_CONNECTIONS_PER_CLIENT=512
//   (most from 127.0.0.1: 4488), 120 of them closed without a reply; closed 12 idle connections to make
//   room (within 2.1 s)
//
// (one line; the address is the connection's own, and the request log's
// line format is not matched, so that nothing counts it as a request). A burst's line is written once no
// refusal came for kQuiet, or kLongest after its first refusal while it goes on. Thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{1};
  static constexpr std::chrono::seconds kLongest{10};

  enum class Kind {
    perClient,    // a new connection over the per-client cap
    total,        // a new connection over the total cap
    closedIdle,   // an idle connection closed to make room (not a refusal of its own)
    replyMemory,  // a request that found no room for its reply within the head timeout
  };

  struct Caps {
    std::size_t total = 0;
    std::size_t perClient = 0;
    std::size_t pendingReplyBytes = 0;
  };

  // `write` takes each finished line (with its "\n"); `wallClock` gives the
  // time the line shows.
  RefusalLog(
      Caps caps, std::function<void(std::string_view)> write,
      std::function<std::chrono::system_clock::time_point()> wallClock = std::chrono::system_clock::now);

  // `unanswered`: the connection was closed without even the 503.
  void note(Kind kind, std::string_view client, Clock::time_point now, bool unanswered = false)
      TALLY_EXCLUDES(mutex_);
  // Writes the line of a burst that is over, or has lasted kLongest. The
  // server calls it now and then (every second).
  void tick(Clock::time_point now) TALLY_EXCLUDES(mutex_);

 private:
  struct Burst {
    Clock::time_point first;
    Clock::time_point last;
    std::map<Kind, std::size_t> counts;
    std::size_t unanswered = 0;
    std::map<std::string, std::size_t> byClient;  // of per-client refusals, up to kClientsKept addresses
  };
  static constexpr std::size_t kClientsKept = 64;

  // The line of a burst taken out of the log: needs no lock.
  std::string lineOf(const Burst& burst) const;

  const Caps caps_;
  const std::function<void(std::string_view)> write_;
  const std::function<std::chrono::system_clock::time_point()> wallClock_;
  base::Mutex mutex_;
  bool active_ TALLY_GUARDED_BY(mutex_) = false;
  Burst burst_ TALLY_GUARDED_BY(mutex_);
};

}  // namespace tally::server
