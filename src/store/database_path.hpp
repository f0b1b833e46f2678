#pragma once

#include <string>

namespace tally::store {

// The database file the service and tally-admin use when told nothing more:
// TALLY_DATABASE when set and not empty, else kDefaultPath (relative to the
// working directory). Reads the environment each call; the service reads it
// once at start-up, before any thread runs.
std::string configuredDatabasePath();

}  // namespace tally::store
