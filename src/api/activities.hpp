#pragma once

#include "api/sessions.hpp"
#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// An activity, as a row of `activities` and as JSON.
struct task {
  std::int64_t TID = 0;
  std::string Name;
  std::int64_t Points = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("tid", &task::TID),
                      record::field("name", &task::Name, record::maxCharacters(64)),
                      record::field("points", &task::Points)};
  }
};

struct taskArray {
  std::vector<task> Tasks;

  static constexpr auto fields() { return std::tuple{record::field("tasks", &taskArray::Tasks)}; }
};

// GET /getTasks: 200 with every activity; 404 with the bare list read before
// a row that cannot be read. Throws store::Error (recovery answers 500) when
// the query cannot run or stepping through the rows fails.
void getTasks(web::Context& c, store::Database& db);

// POST /addTask: stores the posted task's name and points. 401 with no body
// when the request has no live session (the body is not read then); 200 with
// the task as received (its "tid" is the client's, not the new key), 304 when
// the insert cannot be prepared or run, 400 when the body does not decode.
void addTask(web::Context& c, store::Database& db, Sessions& sessions);

}  // namespace tally::api
