#pragma once

#include "base/clock.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

namespace tally::api {

// Spending points on rewards (schema version 4; the routes are gated on
// it). Their routes go behind the session step; every check and its write
// are one store::WriteTransaction, so that concurrent redemptions take
// their turns and none sees a balance, stock or count that another is about
// to change. Refusals change nothing; {"reason", "message"} bodies are
// those of refuseState; a failure of the store throws store::Error, which
// the route answers as web/router.hpp says. `now` is the calendar clock the
// times are taken from.

// GET /getBalance: 200 with the caller's balance (BalanceReply); 401.
void getBalance(web::Context& c, store::Database& db);

// GET /getRedemptions[?uid=&from=&to=&state=&limit=&before=]: one page of
// everyone's lines, newest first by id (see answerList: 50 without
// "limit"), those of one person, time span or state when asked; 401; 400
// {"field", "message"} for a parameter parseListQuery refuses.
void getRedemptions(web::Context& c, store::Database& db);

// POST /redeemReward {"rewardId"}: the caller spends the reward's cost.
// 401; 400 {"field", "message"} for a body that does not decode; 404 with
// no body for an unknown reward; 409 with reason "retired", "stock" (none
// left), "limit" (as many as the limit allows in this week or month, see
// periodStart, counting pending, spent and approved ones) or "balance"
// (the balance is below the cost; the message says the balance as it is,
// below zero too); 403 with no body when the caller's person was removed or
// deactivated while the session lived. Else 200 with the redemption: "pending"
// when the reward needs approval (its points are held), "spent" otherwise;
// a stock is one less.
void redeemReward(web::Context& c, store::Database& db, const base::WallClock& now);

// POST /undoRedemption {"id"}: the redemption stops counting ("undone"), its
// points are back, the stock one more. 401; 400; 404 for an unknown id; as
// undoRefusal says: 403 for someone else's line (unless an admin), 409 for a
// declined or undone line, and for its owner an approved one or one older
// than a minute (kRedemptionUndoWindow). Else 200 with the line as it is now.
void undoRedemption(web::Context& c, store::Database& db, const base::WallClock& now);

// POST /decideRedemption {"id", "decision": "approve" | "decline",
// "reason"}: an admin's decision on a pending line. 401, 403 for a member;
// 400 for the body, a decision other than those two or a reason that breaks
// reasonProblem; 404; 409 "decided" when the line is not pending, and
// "no-person" for approving a line of a uid that has no person. Approving
// spends the held points; declining returns them and the stock. 200 with
// the line as it is now.
void decideRedemption(web::Context& c, store::Database& db, const base::WallClock& now);

}  // namespace tally::api
