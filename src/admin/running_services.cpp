/*
 * Sleeps for the whole trust period, asking no service, so call it after the commit.
 */
#include "running_services.hpp"

#include "auth/sessions.hpp"

#include <thread>

namespace tally::admin {

void waitForRunningServices(store::Database& db) {
  if (db.schemaVersion() < auth::Sessions::kSchemaVersion) return;
  std::this_thread::sleep_for(auth::Sessions::kRowTrustedFor);
}

}  // namespace tally::admin
