#pragma once

#include "store/database.hpp"
#include "web/context.hpp"

namespace tally::api {

// POST /login. Not built yet: it throws, so recovery answers 500 rather than
// anything that could pass for a login.
void login(web::Context& c, store::Database& db);

}  // namespace tally::api
