/*
 * Blocks the calling thread for the whole of auth::Sessions::kRowTrustedFor, without asking
 * whether any service is running.
 */
#include "running_services.hpp"
#include "store/schema_versions.hpp"

#include "auth/sessions.hpp"

#include <thread>

namespace tally::admin {

void waitForRunningServices(store::Database& db) {
  if (db.schemaVersion() < store::kSessionsVersion) return;
  std::this_thread::sleep_for(auth::Sessions::kRowTrustedFor);
}

}  // namespace tally::admin
