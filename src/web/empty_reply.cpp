/*
 * The status goes first: once the head is written, it can't change.
 */
#include "web/empty_reply.hpp"

namespace tally::web {

void answerWithoutBody(Context& c, int status) {
  c.status(status);
  c.writeHeaderNow();
}

}  // namespace tally::web
