#pragma once

#include "store/database.hpp"
#include "web/context.hpp"

namespace tally::api {

// The catalogue of rewards (schema version 4; the routes are gated on it).
// Their routes go behind the session step. Each refusal changes nothing; a
// failure of the store throws store::Error, which the route answers as
// web/router.hpp says.

// GET /getRewards: 200 {"rewards": [...]} by id, the retired ones too (the
// page shows them to admins only); 401 without a session.
void getRewards(web::Context& c, store::Database& db);

// POST /addReward with a reward without "id": 401 without a session, 403
// for a member; 400 {"field", "message"} for a body that does not decode, a
// field that breaks checkReward, or a name that another reward has,
// ignoring case; else 200 with the reward as stored, its new "id" in it.
// Stock and limit may be left out (-1 and 0: no end, no limit).
void addReward(web::Context& c, store::Database& db);

// POST /updateReward with a whole reward: its fields replace the stored
// ones, "retired" included (retire and restore are this route). The
// refusals of addReward, and 404 with no body when no reward has that id.
void updateReward(web::Context& c, store::Database& db);

}  // namespace tally::api
