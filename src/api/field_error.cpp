/*
 * Answers a refused form field with a 400: both texts are copied into a record, whose fields()
 * sets the JSON keys, and web::Reply sends it.
 */
#include "api/field_error.hpp"

#include "record/record.hpp"
#include "web/json_exchange.hpp"

#include <string>
#include <tuple>

namespace tally::api {

namespace {

struct FieldError {
  std::string Field;
  std::string Message;
  static constexpr auto fields() {
    return std::tuple{record::field("field", &FieldError::Field), record::field("message", &FieldError::Message)};
  }
};

}  // namespace

void refuseField(web::Context& c, std::string_view field, std::string_view message) {
  web::Reply(c, 400, FieldError{std::string(field), std::string(message)});
}

}  // namespace tally::api
