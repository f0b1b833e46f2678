#pragma once

#include "record/record.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// The records of the rewards and approvals routes, as JSON. Flags are 0 or
// 1, since a record's fields are integers and texts.

// A reward of the catalogue. Stock -1: no end; limit 0: none (period "").
struct rewardData {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Cost = 0;
  std::int64_t Stock = -1;
  std::int64_t Limit = 0;
  std::string Period;  // "week" or "month" with a limit, else ""
  std::int64_t NeedsApproval = 0;
  std::int64_t Retired = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &rewardData::ID),
                      record::field("name", &rewardData::Name, record::maxBytes(1024)),
                      record::field("cost", &rewardData::Cost),
                      record::field("stock", &rewardData::Stock),
                      record::field("limit", &rewardData::Limit),
                      record::field("period", &rewardData::Period, record::maxBytes(16)),
                      record::field("needsApproval", &rewardData::NeedsApproval),
                      record::field("retired", &rewardData::Retired)};
  }
};

using rewardArray = record::ListOf<rewardData, "rewards">;

// The fields in which a line that waits for an admin ends, in this order: when
// it was made, where it stands, and who decided it, when and why. `R` names
// them Time, State, DecidedBy, DecidedTime and Reason.
template <class R>
constexpr auto decisionFields() {
  return std::tuple{record::field("time", &R::Time), record::field("state", &R::State),
                    record::field("decidedBy", &R::DecidedBy), record::field("decidedTime", &R::DecidedTime),
                    record::field("reason", &R::Reason)};
}

// A redemption: who spent how much on what, and where it stands (see the
// states of database/migrations/0004-rewards-and-approvals.sql).
struct redemptionData {
  std::int64_t ID = 0;
  std::int64_t UID = 0;
  std::int64_t RewardID = 0;
  std::string RewardName;
  std::int64_t Cost = 0;
  std::string Time;
  std::string State;
  std::int64_t DecidedBy = 0;
  std::string DecidedTime;
  std::string Reason;

  static constexpr auto fields() {
    return std::tuple_cat(std::tuple{record::field("id", &redemptionData::ID),
                                     record::field("uid", &redemptionData::UID),
                                     record::field("rewardId", &redemptionData::RewardID),
                                     record::field("rewardName", &redemptionData::RewardName),
                                     record::field("cost", &redemptionData::Cost)},
                          decisionFields<redemptionData>());
  }
};

using redemptionArray = record::ListOf<redemptionData, "redemptions">;

// A completion that waits for, or had, an admin's decision, or that its
// person withdrew ("withdrawn", decidedBy them) before one.
struct claimData {
  std::int64_t ID = 0;
  std::int64_t UID = 0;
  std::int64_t TID = 0;
  std::int64_t Points = 0;
  std::string Time;
  std::string State;
  std::int64_t DecidedBy = 0;
  std::string DecidedTime;
  std::string Reason;

  static constexpr auto fields() {
    return std::tuple_cat(std::tuple{record::field("id", &claimData::ID), record::field("uid", &claimData::UID),
                                     record::field("tid", &claimData::TID),
                                     record::field("points", &claimData::Points)},
                          decisionFields<claimData>());
  }
};

using claimArray = record::ListOf<claimData, "claims">;

// What a person has: earned (every history row of theirs), held (pending
// redemptions), spent (the others that count), and the balance to spend.
struct balanceData {
  std::int64_t UID = 0;
  std::int64_t Earned = 0;
  std::int64_t Held = 0;
  std::int64_t Spent = 0;
  std::int64_t Balance = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &balanceData::UID), record::field("earned", &balanceData::Earned),
                      record::field("held", &balanceData::Held), record::field("spent", &balanceData::Spent),
                      record::field("balance", &balanceData::Balance)};
  }
};

// The bodies of the routes that act on one line: {"id"}, and for a
// decision {"id", "decision": "approve" | "decline", "reason"}.
struct decisionBody {
  std::int64_t ID = 0;
  std::string Decision;
  std::string Reason;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &decisionBody::ID),
                      record::field("decision", &decisionBody::Decision, record::maxBytes(16)),
                      record::field("reason", &decisionBody::Reason, record::maxBytes(4096))};
  }
};

// {"rewardId"}: what to redeem.
struct redeemBody {
  std::int64_t RewardID = 0;

  static constexpr auto fields() { return std::tuple{record::field("rewardId", &redeemBody::RewardID)}; }
};

// {"tid", "needsApproval"}: the flag of an activity; for a claim, only "tid".
struct activityFlag {
  std::int64_t TID = 0;
  std::int64_t NeedsApproval = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("tid", &activityFlag::TID),
                      record::field("needsApproval", &activityFlag::NeedsApproval)};
  }
};

using activityFlagArray = record::ListOf<activityFlag, "activities">;

}  // namespace tally::api
