#pragma once

#include "web/context.hpp"

namespace tally::web {

// Answers a request that no route takes: 404, "text/plain", "404 page not found".
void notFound(Context& context);

}  // namespace tally::web
