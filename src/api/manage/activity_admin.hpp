#pragma once

#include "record/record.hpp"
#include "store/database.hpp"
#include "store/write_transaction.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// The activities as the page offers and an admin arranges them. The routes
// go behind the session step and the management schema's gate; the writes
// need an active admin (401 without a session, 403 otherwise, no body), run
// in one transaction with their audit line, and refuse a field with 400
// {"field", "message"}, changing nothing. A failure of the database throws
// store::Error (recovery answers 500). The activities table keeps its
// columns: retirement and order live in activity_settings, and the history
// keeps the points each completion gained, whatever an edit does later.

struct ManagedActivity {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;
  std::int64_t retired = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("tid", &ManagedActivity::tid),
                      record::field("name", &ManagedActivity::name),
                      record::field("points", &ManagedActivity::points),
                      record::field("retired", &ManagedActivity::retired)};
  }
};

using ManagedActivityList = record::ListOf<ManagedActivity, "activities">;

// GET /getActivities[?retired=include]: the activities offered for "Done",
// in their order (by position, then id); with the parameter the retired
// ones too, each where its position puts it. 200 {"activities": [...]}
// (null for none); 400 with no body for another value of "retired".
void getActivities(web::Context& c, store::Database& db);

// POST /createTask {"name", "points"}: adds an activity with a name no
// other has (ignoring case), placed last. 200 with it.
void createTask(web::Context& c, store::Database& db);

// POST /editTask {"tid", "name", "points"}: 200 with the activity as it is now.
void editTask(web::Context& c, store::Database& db);

// POST /retireTask {"tid", "retired"}: 1 retires, 0 restores. 200 with it.
void retireTask(web::Context& c, store::Database& db);

// POST /moveTask {"tid", "position"}: puts the activity at that place
// (0 first; beyond the end means last) and numbers all of them afresh. 200
// with the list as /getActivities?retired=include gives it.
void moveTask(web::Context& c, store::Database& db);

// Adds an activity in `transaction`, placed last; gives its id. For the
// suggestions an admin accepts as well. Throws store::Error.
std::int64_t insertActivity(store::WriteTransaction& transaction, const std::string& name,
                            std::int64_t points);

}  // namespace tally::api
