#include "ledger/sign_in_links.hpp"

#include "base/iso_time.hpp"

#include <chrono>

namespace tally::ledger {

void retireSignInLinks(store::WriteTransaction& transaction, std::int64_t uid) {
  transaction.execute("UPDATE sign_in_links SET used = ? WHERE uid = ? AND used IS NULL",
                      {base::isoText(std::chrono::system_clock::now()), uid});
}

}  // namespace tally::ledger
