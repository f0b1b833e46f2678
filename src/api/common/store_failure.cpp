/*
 * Wraps a handler so that a busy store answers 503 while no reply has begun.
 */
#include "api/common/store_failure.hpp"

#include "store/error.hpp"
#include "web/empty_reply.hpp"

#include <utility>

namespace tally::api {

web::Handler answeringStoreFailures(web::Handler handler) {
  return [handler = std::move(handler)](web::Context& c) {
    try {
      handler(c);
    } catch (const store::Error& e) {
      // The bare throw passes on the same exception object, its type kept.
      if (!e.busy() || c.written()) throw;
      c.recordError({e.what(), {}, true});
      c.response.setHeader("Retry-After", "1");
      web::answerWithoutBody(c, 503);
    }
  };
}

}  // namespace tally::api
