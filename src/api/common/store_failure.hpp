#pragma once

#include "web/context.hpp"

namespace tally::api {

// `handler` with the answer of every route but the core ledger routes to a
// failure of the store, as web/router.hpp states it: a store::Error that
// says the file stayed locked past the busy timeout (Error::busy) is noted
// for the log and answered 503 with "Retry-After: 1" and no body; any other
// failure, and one after the head is written, goes on to recovery (500).
// Wrap the whole chain of the route (session step and schema gate too).
web::Handler answeringStoreFailures(web::Handler handler);

}  // namespace tally::api
