#pragma once

#include "store/database.hpp"
#include "web/context.hpp"

namespace tally::api {

// GET /getAuditLog[?before=ID][&limit=N]: the audit log, newest first, a
// page at a time: at most N lines (1 to 200, 50 by default) with ids below
// "before" (all when absent). 200 {"entries": [{"id", "time", "actor",
// "actorName", "action", "subject", "detail"}], "next": the "before" of the
// next page, 0 at the end}. Admins only (401/403 with no body); 400 with no
// body for a malformed parameter. Behind the session step and the gate of
// schema 1; throws store::Error (recovery answers 500) when the log cannot
// be read.
void getAuditLog(web::Context& c, store::Database& db);

}  // namespace tally::api
