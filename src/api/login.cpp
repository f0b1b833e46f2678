/*
 * Throws std::logic_error on each call, before touching request or database.
 */
#include "api/login.hpp"

#include <stdexcept>

namespace tally::api {

void login(web::Context&, store::Database&) { throw std::logic_error("POST /login is not available yet"); }

}  // namespace tally::api
