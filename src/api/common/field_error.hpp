#pragma once

#include "web/context.hpp"

#include <string_view>

namespace tally::api {

// The refusal of a form's field, for the page to show beside it: 400 with
// {"field": "<the body's key>", "message": "<a sentence for the person>"}.
// Changes nothing else; the handler returns after it.
void refuseField(web::Context& c, std::string_view field, std::string_view message);

}  // namespace tally::api
