/*
 * Writes the refusals of the rewards and approvals routes and the UTC texts of their times. A
 * failed decoding goes through refuseDecoding, which records the decoder's own message for the
 * report, while formProblemOf picks the field and the sentence the person sees. periodStart cuts
 * an instant down to a day and lets isoText write it.
 */
#include "api/rewards_form.hpp"

#include "api/field_error.hpp"
#include "record/record.hpp"
#include "web/empty_reply.hpp"
#include "web/json_exchange.hpp"

#include <tuple>

#include <fmt/format.h>

namespace tally::api {

namespace {

struct StateRefusal {
  std::string Reason;
  std::string Message;
  static constexpr auto fields() {
    return std::tuple{record::field("reason", &StateRefusal::Reason),
                      record::field("message", &StateRefusal::Message)};
  }
};

// The decoder names the field between the first pair of quotes of its message.
std::string quotedKey(std::string_view message) {
  // For the message: field "cost" is wrong, the quotes stand at 6 and 11, so substr(7, 4) gives
  // cost. Without a complete pair the name is empty.
  const auto open = message.find('"');
  if (open == std::string_view::npos) return {};
  const auto close = message.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(message.substr(open + 1, close - open - 1));
}

}  // namespace

FormProblem formProblemOf(const web::DecodeResult& result) {
  switch (result.error) {
    case web::DecodeError::typeMismatch:
      return {quotedKey(result.message), "This has to be a whole number or a text, as the form gives it."};
    case web::DecodeError::tooLong:
      return {quotedKey(result.message), "This is too long."};
    // Other errors are put down to the whole body, whatever name their message may quote.
    default:
      return {"body", "The request was not a JSON object."};
  }
}

void refuseDecoding(web::Context& c, const web::DecodeResult& result) {
  c.recordError({result.message, {}, false});
  const FormProblem problem = formProblemOf(result);
  refuseField(c, problem.field, problem.message);
}

void refuseState(web::Context& c, int status, std::string_view reason, std::string_view message) {
  web::Reply(c, status, StateRefusal{std::string(reason), std::string(message)});
}

void refuseStore(web::Context& c, std::string_view what) {
  c.recordError({std::string(what), {}, true});
  web::answerWithoutBody(c, 500);
}

std::string isoText(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // floor goes to the earlier value even before 1970, so ms - day stays from 0 up to 24 hours and
  // the time fields are never negative.
  const auto ms = floor<milliseconds>(now);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string periodStart(std::string_view period, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const sys_days today = floor<days>(now);
  // Only "month" is tested; every other word is taken as a week.
  if (period == "month") {
    const year_month_day date{today};
    return isoText(sys_days{date.year() / date.month() / 1});
  }
  // weekday: Sunday 0 ... Saturday 6; back to this week's Monday.
  const unsigned sinceMonday = (weekday{today}.c_encoding() + 6) % 7;
  // c_encoding() + 6 modulo 7 counts the days since Monday: Monday (1) gives 0, Wednesday (3)
  // gives 2, and Sunday (0) gives 6, so Sunday closes the week instead of opening it.
  return isoText(today - days{sinceMonday});
}

}  // namespace tally::api
