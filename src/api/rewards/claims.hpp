#pragma once

#include "base/clock.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

namespace tally::api {

// Completions that wait for an admin's approval (schema version 4; the
// routes are gated on it). Their routes go behind the session step; each
// check and its write are one store::WriteTransaction (see changeState).
// Refusals change nothing; a failure of the store throws store::Error, which
// the route answers as web/router.hpp says. `now` is the calendar clock the
// times are taken from.

// GET /getApprovalActivities: 200 {"activities": [{"tid", "needsApproval": 1}]},
// the marked activities by id; 401.
void getApprovalActivities(web::Context& c, store::Database& db);

// POST /setActivityApproval {"tid", "needsApproval": 0 | 1}: an admin marks
// or unmarks an activity. 401, 403 for a member; 400 {"field", "message"};
// 404 with no body for an unknown activity; 200 with the flag as stored.
// Claims already made keep waiting for their decision.
void setActivityApproval(web::Context& c, store::Database& db);

// GET /getClaims[?uid=&from=&to=&state=&limit=&before=]: one page of
// everyone's claims, newest first by id, as GET /getRedemptions pages its
// lines; 401; 400 {"field", "message"}.
void getClaims(web::Context& c, store::Database& db);

// POST /claimTask {"tid"}: the caller claims a completion of a marked
// activity, now (the server's clock), for the activity's points now. 401;
// 400; 404 for an unknown activity; 409 "retired" for a retired one (an
// admin records it with POST /completeTask); 409 "no-approval" when the
// activity is not marked (POST /completeTask records it at once), 409
// "claimed" when the caller's own claim of it still waits (a second tap of
// Done; once that one is decided or withdrawn they may claim again); 403
// with no body when the caller's person was removed or deactivated while the
// session lived. 200 with the claim.
void claimTask(web::Context& c, store::Database& db, const base::WallClock& now);

// POST /decideClaim {"id", "decision": "approve" | "decline", "reason"}: an
// admin's decision on a pending claim. 401, 403 for a member; 400 as for
// decideRedemption; 404; 409 "decided" when it is not pending. Approving
// adds the completion to the history with the claim's uid, activity, time
// and points, in the same transaction, with the admin noted as its recorder
// (schema 7, see recorders.hpp), so that its undo is an admin's; 409
// "no-person" for approving the claim of a uid that has no person (declining
// it is allowed). 200 with the claim as it is now.
void decideClaim(web::Context& c, store::Database& db, const base::WallClock& now);

// POST /withdrawClaim {"id"}: the person who made a pending claim takes it
// back; it is kept as "withdrawn" (decidedBy the owner, decidedTime now, no
// reason), leaves the admins' queue and never gives points. 401; 400 for the
// body; 404 for an unknown id; 403 "not-yours" for anyone else's claim, an
// admin's call too (declining is theirs); 409 "decided" once it is no longer
// pending. The state is read and changed in one write transaction, so a
// withdrawal and a decision racing end in exactly one of them. 200 with the
// claim as it is now.
void withdrawClaim(web::Context& c, store::Database& db, const base::WallClock& now);

}  // namespace tally::api
