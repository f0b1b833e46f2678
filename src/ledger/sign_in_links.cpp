/*
 * Stamps a user's unused sign-in links with the current time, as a step of the caller's
 * transaction.
 */
#include "ledger/sign_in_links.hpp"

#include "base/iso_time.hpp"
#include "ledger/sql.hpp"

#include <chrono>

namespace tally::ledger {

void retireSignInLinks(store::WriteTransaction& transaction, std::int64_t uid) {
  transaction.execute(ledger_sql::kRetireSignInLinks, {base::isoText(std::chrono::system_clock::now()), uid});
}

}  // namespace tally::ledger
