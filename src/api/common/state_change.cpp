#include "api/common/state_change.hpp"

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

}  // namespace tally::api
