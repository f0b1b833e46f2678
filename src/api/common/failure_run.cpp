/*
 * Logs a run of failures as two lines, one at its first failure and one at the next success, from
 * a count guarded by a mutex.
 */
#include "api/common/failure_run.hpp"

#include <fmt/format.h>

#include <utility>

namespace tally::api {

FailureRun::FailureRun(std::string what, std::function<void(std::string_view)> write)
    : what_(std::move(what)), write_(std::move(write)) {}

void FailureRun::failed(std::string_view why) {
  {
    const base::MutexLock lock(mutex_);
    // Each failure is counted, but only the one that finds 0 writes.
    if (failures_++ > 0) return;
  }
  write_(
      fmt::format("{}: {}; answering 503 until it works again (one line for the whole run)\n", what_, why));
}

void FailureRun::worked() {
  std::size_t failures = 0;
  {
    const base::MutexLock lock(mutex_);
    // Reading and resetting under one lock lets only one of several simultaneous successes report
    // the run.
    failures = std::exchange(failures_, 0);
  }
  if (failures == 0) return;
  write_(fmt::format("{}: works again, after {} request{} answered 503\n", what_, failures,
                     failures == 1 ? "" : "s"));
}

}  // namespace tally::api
