#pragma once

#include "base/mutex.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tally::api {

// One log line for a run of like failures rather than one per request, so
// that a file that cannot be written (read-only, damaged, full, locked past
// the busy timeout) does not flood the log while every request meets it:
// the first failure of a run is told with its reason, the others are only
// counted, and the first success after them ends the run with their count.
// Thread-safe.
class FailureRun {
 public:
  // `what` names the failing step in both lines ("login: cannot store the
  // session"); `write` takes each whole line.
  FailureRun(std::string what, std::function<void(std::string_view)> write);

  void failed(std::string_view why) TALLY_EXCLUDES(mutex_);
  void worked() TALLY_EXCLUDES(mutex_);

 private:
  const std::string what_;
  const std::function<void(std::string_view)> write_;
  base::Mutex mutex_;
  std::size_t failures_ TALLY_GUARDED_BY(mutex_) = 0;  // in the run under way; 0 when none is
};

}  // namespace tally::api
