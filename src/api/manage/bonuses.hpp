#pragma once

#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// Bonuses and penalties: points an admin gives or takes with a reason. The
// points are a history row (uid, taskid 0, the server's time, the amount),
// so every total counts them as they are; the reason and giver live in
// bonus_reasons under the same uid and time. Behind the session step and
// the management schema's gate; a failure of the database throws
// store::Error (recovery answers 500).

struct BonusReason {
  std::int64_t uid = 0;
  std::string time;
  std::int64_t points = 0;
  std::string reason;
  std::int64_t giver = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &BonusReason::uid), record::field("time", &BonusReason::time),
                      record::field("points", &BonusReason::points),
                      record::field("reason", &BonusReason::reason),
                      record::field("giver", &BonusReason::giver)};
  }
};

using BonusReasonList = record::ListOf<BonusReason, "reasons">;

// The most characters of a bonus's reason.
inline constexpr std::size_t kMostReasonCharacters = 120;

// POST /giveBonus {"uid", "points", "reason"}: admins only (401/403 with
// no body); points not 0 and within ±kMostPoints, a reason of 1 to 120
// characters, a person who exists, else 400 naming the field. 200 with the
// bonus as stored (its time is the history row's).
void giveBonus(web::Context& c, store::Database& db);

// GET /getBonusReasons[?uid=&from=&to=&limit=&before=]: one page of the
// reasons of the bonuses in the history, newest first (by time, then the
// later given first), with the filter of /getHistory; each reason once, with
// the points of its bonus, undone or not. For anyone signed in; 400
// {"field", "message"} for a parameter parseListQuery refuses.
void getBonusReasons(web::Context& c, store::Database& db);

}  // namespace tally::api
