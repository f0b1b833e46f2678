#pragma once

#include <string_view>

namespace tally::store {

// Where the service and tally-admin find the database when given no path
// (relative to the working directory).
inline constexpr std::string_view kDefaultPath = "./database/data.db";

// How long a statement waits for a lock held by another process before it
// fails with "database is locked". The benchmark's direct SQLite runs use
// the same, so that they measure the engine under the service's settings.
inline constexpr int kBusyTimeoutMs = 5000;

}  // namespace tally::store
