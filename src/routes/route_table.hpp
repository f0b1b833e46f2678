// The route table of the service: every route, its handler and how it runs,
// in one place, for the program and for the harnesses that drive its routes
// in-process (the request fuzz target).

#pragma once

#include "routes/services.hpp"
#include "web/router.hpp"

namespace tally::routes {

// Adds every route of the JSON API to `router`, in the order the debug
// listing shows them. `services` must outlive the router.
void addApiRoutes(web::Router& router, const Services& services);

// Adds the page, the scripts below /scripts/ and the API document, and sets
// the fallback (404) for every other path.
void addPageRoutes(web::Router& router, const PageFiles& files);

}  // namespace tally::routes
