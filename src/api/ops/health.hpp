#pragma once

#include "base/mutex.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tally::api {

// Whether a read of the database works, as monitors ask it again and again:
// each check runs `probe` (which throws to say it failed), and only a change
// of the outcome is told to `log`, once ("health: database read failed: ..."
// and "health: database read works again"); the first outcome is told only
// when it is a failure. Thread-safe: checks that overlap each run their probe.
class HealthCheck {
 public:
  HealthCheck(std::function<void()> probe, std::function<void(std::string_view)> log);

  // Runs the probe; whether it worked.
  bool check();

 private:
  enum class State { unknown, working, failing };

  std::function<void()> probe_;
  std::function<void(std::string_view)> log_;
  base::Mutex mutex_;
  State state_ TALLY_GUARDED_BY(mutex_) = State::unknown;
};

// The probe of the service: what the routes need of the file, through `db`,
// whose busy timeout bounds how long a locked file is waited for (the
// service gives it a connection of its own with a one-second timeout, apart
// from the workers' turns). The file must be there (a missing file fails
// without being made), have a version this program knows, hold every
// table, column, index, trigger and view that version makes, as they are
// made (see store::compareSchema; things of the file's own do not count
// here), and give the first row of each of those tables, so that a table
// whose first pages are damaged, which every write to it would meet, fails.
// Throws store::Error or std::runtime_error.
void probeDatabase(store::Database& db, const std::string& path);

// GET /healthz: 200 {"status": "ok"} when the check works, 503
// {"status": "failing"} when it does not; what failed goes to the log, not
// to the caller. No session is looked at.
void getHealth(web::Context& c, HealthCheck& check);

}  // namespace tally::api
