/*
 * Assembles the router: one set of route kinds is built and handed to the three groups of API
 * routes, while the page, the scripts, the API document and the fallback are added by a separate
 * call.
 */
#include "routes/route_table.hpp"

#include "api/ops/api_document.hpp"
#include "routes/ledger_routes.hpp"
#include "routes/manage_routes.hpp"
#include "routes/reward_routes.hpp"
#include "routes/route_kinds.hpp"
#include "web/fallback.hpp"
#include "web/files/fixed_document.hpp"
#include "web/files/page.hpp"
#include "web/files/static_files.hpp"
#include "web/json_exchange.hpp"

#include <string>

namespace tally::routes {

void addApiRoutes(web::Router& router, const Services& services) {
  // `kinds` ends with this function, so handlers must not keep references into it.
  const RouteKinds kinds = routeKinds(services.sessions);
  addLedgerRoutes(router, services, kinds);
  addRewardRoutes(router, services, kinds);
  addManageRoutes(router, services, kinds);
}

void addPageRoutes(web::Router& router, const PageFiles& files) {
  router.add("GET", "/", "web::getIndex", web::getIndex(files.templates, files.templatePattern));
  // One handler serves both GET and HEAD, so the two answer from the same directory.
  const web::Handler scripts = web::staticFiles(files.scriptsDir);
  router.add("GET", "/scripts/*filepath", "web::staticFiles", scripts);
  router.add("HEAD", "/scripts/*filepath", "web::staticFiles", scripts);
  // The document is built here, once, and not per request.
  router.add("GET", "/openapi.json", "api::apiDocument",
             web::fixedDocument(api::apiDocument(), std::string(web::kJsonContentType)));
  router.setFallback(web::notFound);
}

}  // namespace tally::routes
