#pragma once

#include <string>
#include <string_view>

namespace tally::admin {

// How the operator runs this program again, for the hints it prints: the
// path it was started by, when it was started by one (tools/run.sh starts
// ./build/release/src/admin/tally-admin, which no PATH holds), or its bare
// name when the PATH found it. Set once, at the start of main, from argv[0];
// "tally-admin" until then.
void setInvokedAs(std::string_view argv0);
const std::string& command();

}  // namespace tally::admin
