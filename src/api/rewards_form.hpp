#pragma once

#include "json/decode.hpp"
#include "record/record.hpp"
#include "web/context.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tally::api {

// What the rewards and approvals routes share: their refusals and their times.

// The body field that a failed decoding names ("body" when the body is not
// a JSON object at all), and a sentence for the person.
struct FormProblem {
  std::string field;
  std::string message;
};
FormProblem formProblemOf(const web::DecodeResult& result);

// Fills `record` from the request body; when it does not decode, answers the
// field-level 400 (see refuseField) and gives false.
template <record::FlatRecord R>
bool decodeForm(web::Context& c, R& record);

// A change that the current state no longer allows (an approval of a
// declined line, a redemption beyond the balance): `status` (409, or 403 for
// a person's own line they may not undo) with {"reason": a word for
// programs, "message": a sentence for the person}. Nothing is changed.
void refuseState(web::Context& c, int status, std::string_view reason, std::string_view message);

// A database failure of these routes: the error in the request's report,
// 500 with no body. The transaction has been rolled back by then.
void refuseStore(web::Context& c, std::string_view what);

// `now` as the history writes times: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string isoText(std::chrono::system_clock::time_point now);

// The start of the limit period holding `now`, as isoText: for "week",
// Monday 00:00 UTC (ISO weeks); for "month", the 1st at 00:00 UTC.
std::string periodStart(std::string_view period, std::chrono::system_clock::time_point now);

void refuseDecoding(web::Context& c, const web::DecodeResult& result);

template <record::FlatRecord R>
bool decodeForm(web::Context& c, R& record) {
  const web::DecodeResult result = web::decodeJson(c.request.body, record);
  if (result.ok()) return true;
  refuseDecoding(c, result);
  return false;
}

}  // namespace tally::api
