#pragma once

#include "ledger/waiting_items.hpp"
#include "record/record.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// The records of the rewards and approvals routes, as JSON. Flags are 0 or
// 1, since a record's fields are integers and texts.

// A reward of the catalogue. Stock -1: no end; limit 0: none (period "").
struct Reward {
  std::int64_t id = 0;
  std::string name;
  std::int64_t cost = 0;
  std::int64_t stock = -1;
  std::int64_t limit = 0;
  std::string period;  // "week" or "month" with a limit, else ""
  std::int64_t needsApproval = 0;
  std::int64_t retired = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &Reward::id),
                      record::field("name", &Reward::name, record::maxBytes(1024)),
                      record::field("cost", &Reward::cost),
                      record::field("stock", &Reward::stock),
                      record::field("limit", &Reward::limit),
                      record::field("period", &Reward::period, record::maxBytes(16)),
                      record::field("needsApproval", &Reward::needsApproval),
                      record::field("retired", &Reward::retired)};
  }
};

using RewardList = record::ListOf<Reward, "rewards">;

// The lines that wait for an admin, as the ledger keeps them.
using ledger::Claim;
using ledger::Redemption;

using RedemptionList = record::ListOf<Redemption, "redemptions">;

using ClaimList = record::ListOf<Claim, "claims">;

// What a person has: earned (every history row of theirs), held (pending
// redemptions), spent (the others that count), and the balance to spend.
struct BalanceReply {
  std::int64_t uid = 0;
  std::int64_t earned = 0;
  std::int64_t held = 0;
  std::int64_t spent = 0;
  std::int64_t balance = 0;

  static constexpr auto fields() {
    return std::tuple{
        record::field("uid", &BalanceReply::uid), record::field("earned", &BalanceReply::earned),
        record::field("held", &BalanceReply::held), record::field("spent", &BalanceReply::spent),
        record::field("balance", &BalanceReply::balance)};
  }
};

// The bodies of the routes that act on one line: {"id"}, and for a
// decision {"id", "decision": "approve" | "decline", "reason"}.
struct DecisionBody {
  std::int64_t id = 0;
  std::string decision;
  std::string reason;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &DecisionBody::id),
                      record::field("decision", &DecisionBody::decision, record::maxBytes(16)),
                      record::field("reason", &DecisionBody::reason, record::maxBytes(4096))};
  }
};

// {"rewardId"}: what to redeem.
struct RedeemBody {
  std::int64_t rewardId = 0;

  static constexpr auto fields() { return std::tuple{record::field("rewardId", &RedeemBody::rewardId)}; }
};

// {"tid", "needsApproval"}: the flag of an activity; for a claim, only "tid".
struct ActivityFlag {
  std::int64_t tid = 0;
  std::int64_t needsApproval = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("tid", &ActivityFlag::tid),
                      record::field("needsApproval", &ActivityFlag::needsApproval)};
  }
};

using ActivityFlagList = record::ListOf<ActivityFlag, "activities">;

}  // namespace tally::api
