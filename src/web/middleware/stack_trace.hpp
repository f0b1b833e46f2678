#pragma once

#include <string>

namespace tally::web {

// The calling thread's stack, one frame a line ("    #3 tally::api::getTasks(...) [0x...]"),
// innermost first, leaving out the `skip` innermost frames.
std::string stackTrace(int skip = 0);

}  // namespace tally::web
