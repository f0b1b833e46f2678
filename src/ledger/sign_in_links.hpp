// The one-time sign-in links (schema version 3, the management schema) as
// far as a change of someone's password concerns them, for the service's
// routes and tally-admin alike.

#pragma once

#include "store/write_transaction.hpp"

#include <cstdint>

namespace tally::ledger {

// Stops every unused link of `uid` working (marked used now): a password
// just set is the way in. The caller writes the audit line. Throws
// store::Error.
void retireSignInLinks(store::WriteTransaction& transaction, std::int64_t uid);

}  // namespace tally::ledger
