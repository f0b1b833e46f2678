/*
 * Answers 400 with a JSON object of two keys, field and message, by filling a local record whose
 * fields() pairs each key with the member it is written from.
 */
#include "api/common/field_error.hpp"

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
    return std::tuple{record::field("field", &FieldError::field), record::field("message", &FieldError::message)};
  }
};

}  // namespace

void refuseField(web::Context& c, std::string_view field, std::string_view message) {
  web::Reply(c, 400, FieldError{std::string(field), std::string(message)});
}

}  // namespace tally::api
