#pragma once

#include "store/database.hpp"
#include "web/context.hpp"

namespace tally::api {

// Whether the file has at least schema `version`. Below it, the version is
// read again before saying no, so that a file migrated while the service
// runs is served without a restart.
bool hasSchema(store::Database& db, int version);

// `handler` for a route whose tables came with schema `version`: on an
// older file the route answers 503 with no body (the start-up warning has
// told the operator what to run) and `handler` is not called. `db` must
// outlive the handler.
web::Handler needsSchema(store::Database& db, int version, web::Handler handler);

}  // namespace tally::api
