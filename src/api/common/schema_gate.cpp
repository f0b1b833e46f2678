/*
 * Holds back routes whose tables the database file may not have yet, asking anew at each request.
 */
#include "api/common/schema_gate.hpp"

#include "api/common/refusals.hpp"

#include <utility>

namespace tally::api {

bool hasSchema(store::Database& db, int version) {
  // The version already known is tried first, so the file is read again only when that falls
  // short.
  return db.schemaVersion() >= version || db.refreshSchemaVersion() >= version;
}

web::Handler needsSchema(store::Database& db, int version, web::Handler handler) {
  return [&db, version, handler = std::move(handler)](web::Context& c) {
    if (!hasSchema(db, version)) {
      web::answerWithoutBody(c, 503);
      return;
    }
    handler(c);
  };
}

}  // namespace tally::api
