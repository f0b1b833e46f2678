// The lines that wait for an admin's decision (schema version 4): claims of
// a completion and redemptions of a reward, how one ends and the audit line
// it leaves. The service's routes and tally-admin (a person leaving) end
// them through these, so that an ending is written one way.

#pragma once

#include "record/record.hpp"
#include "store/write_transaction.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tally::ledger {

// The fields in which a line that waits for an admin ends, in this order: when
// it was made, where it stands, and who decided it, when and why. `R` names
// them time, state, decidedBy, decidedTime and reason.
template <class R>
constexpr auto decisionFields() {
  return std::tuple{record::field("time", &R::time), record::field("state", &R::state),
                    record::field("decidedBy", &R::decidedBy), record::field("decidedTime", &R::decidedTime),
                    record::field("reason", &R::reason)};
}

// A redemption: who spent how much on what, and where it stands (see the
// states of database/migrations/0004-rewards-and-approvals.sql).
struct Redemption {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::int64_t rewardId = 0;
  std::string rewardName;
  std::int64_t cost = 0;
  std::string time;
  std::string state;
  std::int64_t decidedBy = 0;
  std::string decidedTime;
  std::string reason;

  static constexpr auto fields() {
    return std::tuple_cat(
        std::tuple{record::field("id", &Redemption::id), record::field("uid", &Redemption::uid),
                   record::field("rewardId", &Redemption::rewardId),
                   record::field("rewardName", &Redemption::rewardName),
                   record::field("cost", &Redemption::cost)},
        decisionFields<Redemption>());
  }
};

// A completion that waits for, or had, an admin's decision, or that its
// person withdrew ("withdrawn", decidedBy them) before one.
struct Claim {
  std::int64_t id = 0;
  std::int64_t uid = 0;
  std::int64_t tid = 0;
  std::int64_t points = 0;
  std::string time;
  std::string state;
  std::int64_t decidedBy = 0;
  std::string decidedTime;
  std::string reason;

  static constexpr auto fields() {
    return std::tuple_cat(
        std::tuple{record::field("id", &Claim::id), record::field("uid", &Claim::uid),
                   record::field("tid", &Claim::tid), record::field("points", &Claim::points)},
        decisionFields<Claim>());
  }
};

// The columns a Redemption and a Claim are read from, in their fields' order,
// of the tables "redemptions" and "claims".
inline constexpr std::string_view kRedemptionColumns =
    "id, uid, reward_id, reward_name, cost, time, state, COALESCE(decided_by, 0), COALESCE(decided_time, "
    "''), "
    "reason";
inline constexpr std::string_view kClaimColumns =
    "id, uid, activity_id, points, time, state, COALESCE(decided_by, 0), COALESCE(decided_time, ''), reason";

// The line of that id, read in `transaction`; nothing when there is none.
// Throws store::Error.
std::optional<Claim> claimIn(store::WriteTransaction& transaction, std::int64_t id);
std::optional<Redemption> redemptionIn(store::WriteTransaction& transaction, std::int64_t id);

// How a pending line ends: its new state, who ended it (0 for the
// operator's tool), when (isoText) and why ("" for no reason).
struct Ending {
  std::string_view state;
  std::int64_t by = 0;
  std::string at;
  std::string reason;
};

// Ends `claim`, which the caller found pending in `transaction`, as `ending`
// says, in the file and in `claim`. Throws store::Error.
void endClaim(store::WriteTransaction& transaction, Claim& claim, const Ending& ending);

// Ends `line`, which the caller found pending (or, for "undone", counting)
// in `transaction`, as `ending` says, in the file and in `line`. A line that
// stops counting ("declined", "undone") gives its item back to a reward
// that has a stock. Throws store::Error.
void endRedemption(store::WriteTransaction& transaction, Redemption& line, const Ending& ending);

// Writes the audit line `action` of `actor` for the line as it now stands
// (its whole record as the detail). Throws store::Error.
void auditClaim(store::WriteTransaction& transaction, const Claim& claim, std::int64_t actor,
                std::string_view action);
void auditRedemption(store::WriteTransaction& transaction, const Redemption& line, std::int64_t actor,
                     std::string_view action);

// Ends every pending claim of `uid` as "withdrawn" (decidedBy `actor`,
// decidedTime `at`, `reason`), each with its audit line "claim.withdraw", in
// the caller's transaction, for a person who is leaving or deactivated.
// Needs schema version 4: the caller checks it before the transaction.
// Gives how many there were. Throws store::Error.
std::int64_t withdrawPendingClaimsOf(store::WriteTransaction& transaction, std::int64_t uid,
                                     std::int64_t actor, const std::string& at, const std::string& reason);

// Ends every pending redemption of `uid` as "undone" (decidedBy `actor`,
// decidedTime `at`, `reason`): the held points are back and each item on a
// shelf with a stock; each with its audit line "redemption.undo", in the
// caller's transaction, as withdrawPendingClaimsOf. Gives how many there
// were. Throws store::Error.
std::int64_t withdrawPendingRedemptionsOf(store::WriteTransaction& transaction, std::int64_t uid,
                                          std::int64_t actor, const std::string& at,
                                          const std::string& reason);

// Ends everything of `uid` that waits for an admin, claims and redemptions
// as the two above, for a person who is leaving or deactivated: a decision
// would otherwise credit or spend for someone who cannot use it. Throws
// store::Error.
void withdrawWaitingOf(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t actor,
                       const std::string& at, const std::string& reason);

}  // namespace tally::ledger
