#pragma once

#include "web/context.hpp"
#include "web/empty_reply.hpp"

#include <string>
#include <string_view>

namespace tally::api {

// How the routes refuse a request. Each answers it and changes nothing
// else; the handler returns after it. A status with no body is
// web::answerWithoutBody (web/empty_reply.hpp, included here), which the
// session steps below the API use too.

// The refusal of a form's field, for the page to show beside it: 400 with
// {"field": "<the body's key>", "message": "<a sentence for the person>"}.
void refuseField(web::Context& c, std::string_view field, std::string_view message);

// A change that the current state no longer allows (an approval of a
// declined line, a redemption beyond the balance): `status` (409, or 403 for
// a person's own line they may not undo) with {"reason": a word for
// programs, "message": a sentence for the person}.
void refuseState(web::Context& c, int status, std::string_view reason, std::string_view message);

// What a form's check found wrong: a field and a sentence for the person
// (a 400 the page shows beside the field), or a status with no body.
struct Refusal {
  int status = 0;  // 0: nothing wrong
  std::string field;
  std::string message;

  static Refusal ofField(std::string_view field, std::string_view message) {
    return {400, std::string(field), std::string(message)};
  }
  static Refusal ofStatus(int status) { return {status, {}, {}}; }
  explicit operator bool() const noexcept { return status != 0; }
};

// Answers `refusal`: the field's 400, or its status with no body.
void answerRefusal(web::Context& c, const Refusal& refusal);

}  // namespace tally::api
