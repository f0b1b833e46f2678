/*
 * Writes the replies that refuse a request: a field or a reason, each with its message, as a small
 * JSON record, or a status alone. The records copy the texts they are given, and fields() sets the
 * keys that the page reads.
 */
#include "api/common/refusals.hpp"

#include "record/record.hpp"
#include "web/json_exchange.hpp"

#include <string>
#include <tuple>

namespace tally::api {

namespace {

struct FieldError {
  std::string field;
  std::string message;
  static constexpr auto fields() {
    return std::tuple{record::field("field", &FieldError::field),
                      record::field("message", &FieldError::message)};
  }
};

struct StateRefusal {
  std::string reason;
  std::string message;
  static constexpr auto fields() {
    return std::tuple{record::field("reason", &StateRefusal::reason),
                      record::field("message", &StateRefusal::message)};
  }
};

}  // namespace

void refuseField(web::Context& c, std::string_view field, std::string_view message) {
  web::Reply(c, 400, FieldError{std::string(field), std::string(message)});
}

void refuseState(web::Context& c, int status, std::string_view reason, std::string_view message) {
  web::Reply(c, status, StateRefusal{std::string(reason), std::string(message)});
}

// The field decides, not the status: ofStatus(403) has no field and gives a bare 403, while a
// refusal with a field goes out as 400 whatever its status. Call it only for a refusal that tests
// true, since an empty one has status 0.
void answerRefusal(web::Context& c, const Refusal& refusal) {
  if (!refusal.field.empty()) {
    refuseField(c, refusal.field, refusal.message);
  } else {
    web::answerWithoutBody(c, refusal.status);
  }
}

}  // namespace tally::api
