#pragma once

#include "web/context.hpp"

namespace tally::web {

// Answers `status` with no body and fixes the reply's head, so that the
// handlers after this one cannot change it.
void answerWithoutBody(Context& c, int status);

}  // namespace tally::web
