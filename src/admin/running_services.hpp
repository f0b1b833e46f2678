#pragma once

#include "store/database.hpp"

namespace tally::admin {

// Returns once every service using the file at `db` has stopped answering
// from what it read of the sessions and users tables before the change just
// committed (a service trusts such a reading for auth::Sessions::kRowTrustedFor),
// so that the first request after the command reports done meets the change.
// Returns at once for a file that keeps no sessions (schema version below 2):
// a service keeps those in its memory, out of the tool's reach.
void waitForRunningServices(store::Database& db);

}  // namespace tally::admin
