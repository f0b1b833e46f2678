/*
 * Looks up the database path in the environment, with kDefaultPath as the fallback.
 */
#include "store/database_path.hpp"

#include "base/environment.hpp"
#include "store/defaults.hpp"

namespace tally::store {

std::string configuredDatabasePath() { return base::envText("TALLY_DATABASE", std::string(kDefaultPath)); }

}  // namespace tally::store
