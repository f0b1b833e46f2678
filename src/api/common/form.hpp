#pragma once

#include "api/common/refusals.hpp"
#include "base/accounts.hpp"
#include "json/decode.hpp"
#include "record/record.hpp"
#include "web/context.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tally::api {

// The field a decoding failure names ("body" when the body is not a JSON
// object at all), with a sentence for the person.
Refusal refusalOfDecoding(const json::DecodeResult& result);

// The keys of the fields a route cannot do without, as its record declares
// them. A field left out is not taken as its zero: a form without "points"
// must not store 0 points.
using RequiredFields = std::initializer_list<std::string_view>;

// The refusal of the first of `required` that the decoding gave no value
// (absent or null); none when each has one.
template <record::FlatRecord R>
Refusal missingFieldRefusal(const json::DecodeResult& result, RequiredFields required) {
  for (const std::string_view key : required) {
    if (!json::gaveValue<R>(result, key)) return Refusal::ofField(key, "This is required.");
  }
  return {};
}

// Fills `record` from the body of a form of the newer routes, each of
// `required` given a value that is not null. On failure answers the field's
// 400 (the failure noted on the request) and gives false; the record is then
// not to be used.
template <record::FlatRecord R>
bool decodeForm(web::Context& c, R& record, RequiredFields required) {
  const json::DecodeResult result = json::decodeJson(c.request.body, record);
  if (!result.ok()) {
    c.recordError({result.message, {}, false});
    answerRefusal(c, refusalOfDecoding(result));
    return false;
  }
  if (const Refusal missing = missingFieldRefusal<R>(result, required)) {
    c.recordError({"form: no value for the required field \"" + missing.field + "\"", {}, false});
    answerRefusal(c, missing);
    return false;
  }
  return true;
}

// The rule for a short free text (a bonus's reason): trimmed, 1 to `most`
// characters, no control characters. The trimmed text, or the sentence.
struct TextCheck {
  std::string text;
  std::string problem;
  bool ok() const noexcept { return problem.empty(); }
};
TextCheck checkShortText(std::string_view raw, std::size_t most);

// The rule for a password a person chooses, the one tally-admin keeps too
// (see base/accounts.hpp).
using base::passwordProblem;

}  // namespace tally::api
