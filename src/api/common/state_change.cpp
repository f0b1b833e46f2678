/*
 * Turns refusals into functions that write the answer later, so that a write's steps decide inside
 * the transaction and the reply goes out only once writeTogether has returned.
 */
#include "api/common/state_change.hpp"

#include "api/common/people_state.hpp"
#include "web/empty_reply.hpp"

#include <utility>

namespace tally::api {

RefusalAnswer refusingWith(int status) {
  return [status](web::Context& c) { web::answerWithoutBody(c, status); };
}

RefusalAnswer refusing(Refusal refusal) {
  if (!refusal) return {};
  return [refusal = std::move(refusal)](web::Context& c) { answerRefusal(c, refusal); };
}

bool writeUnlessRefused(web::Context& c, store::Database& db, const WriteOrRefusal& steps) {
  // Each run of the steps assigns this anew, so a rerun that passes clears the refusal an earlier
  // run left.
  RefusalAnswer refusal;
  store::writeTogether(
      db, [&steps, &refusal](store::WriteTransaction& transaction) { refusal = steps(transaction); });
  if (!refusal) return true;
  refusal(c);
  return false;
}

std::function<RefusalAnswer(store::WriteTransaction&)> activeAdminsOnly(std::int64_t caller) {
  return [caller](store::WriteTransaction& transaction) {
    return isActiveAdmin(transaction, caller) ? RefusalAnswer{} : refusingWith(403);
  };
}

}  // namespace tally::api
