/*
 * Runs the checks shared by routes that post a completion, answering the request itself at the
 * first that fails, so a caller given nothing must simply return.
 */
#include "api/history/posted_completion.hpp"

#include "api/common/refusals.hpp"
#include "auth/session_step.hpp"
#include "web/json_exchange.hpp"

namespace tally::api {

std::optional<PostedCompletion> readPostedCompletion(web::Context& c, std::string_view notYours) {
  PostedCompletion posted;
  posted.caller = auth::requireUser(c);
  if (posted.caller == nullptr) return std::nullopt;
  if (!web::Decode(c, posted.row)) {
    web::Reply(c, 400, posted.row);
    return std::nullopt;
  }
  // Needs both earlier steps: byAdmin dereferences caller, and the uid is known only once decoded.
  if (posted.row.uid != posted.caller->uid && !posted.byAdmin()) {
    if (notYours.empty()) {
      web::answerWithoutBody(c, 403);
    } else {
      refuseState(c, 403, "not-yours", notYours);
    }
    return std::nullopt;
  }
  return posted;
}

}  // namespace tally::api
