#pragma once

#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// Activities a member proposes instead of adding them: they wait in the
// admins' queue. Behind the session step and the management schema's gate;
// refusals of a field are 400 {"field", "message"} and change nothing; a
// failure of the database throws store::Error (recovery answers 500).

struct Suggestion {
  std::int64_t id = 0;
  std::string time;
  std::int64_t uid = 0;
  std::string name;
  std::int64_t points = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &Suggestion::id), record::field("time", &Suggestion::time),
                      record::field("uid", &Suggestion::uid), record::field("name", &Suggestion::name),
                      record::field("points", &Suggestion::points)};
  }
};

using SuggestionList = record::ListOf<Suggestion, "suggestions">;

// POST /suggestTask {"name", "points"}: anyone signed in (401 otherwise).
// The name may be neither an activity's nor another open suggestion's. 200
// with the suggestion.
void suggestTask(web::Context& c, store::Database& db);

// GET /getSuggestions[?uid=&from=&to=&limit=&before=]: one page of the open
// suggestions, newest first by id (see answerList); admins only; 400
// {"field", "message"} for a parameter parseListQuery refuses.
void getSuggestions(web::Context& c, store::Database& db);

// POST /answerSuggestion {"id", "accept"}: 1 adds it as an activity (its
// name must still be free), 0 declines it; 204. Admins only; 400 naming
// "id" for one that is not open any more.
void answerSuggestion(web::Context& c, store::Database& db);

}  // namespace tally::api
