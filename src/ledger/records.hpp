#pragma once

#include "record/record.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::ledger {

// The rows of the three tables as the routes give them and the export
// writes them; the field tables name their JSON keys.

// One completion: who completed which activity, when, for how many points.
struct Completion {
  std::int64_t uid = 0;
  std::int64_t tid = 0;
  std::string time;
  std::int64_t pointsGained = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &Completion::uid), record::field("tid", &Completion::tid),
                      record::field("time", &Completion::time, record::maxBytes(64)),
                      record::field("pointsGained", &Completion::pointsGained)};
  }
};

struct CompletionList {
  std::vector<Completion> history;

  static constexpr auto fields() { return std::tuple{record::field("history", &CompletionList::history)}; }
};

// An activity, as a row of `activities` and as JSON.
struct Activity {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("tid", &Activity::tid),
                      record::field("name", &Activity::name, record::maxCharacters(64)),
                      record::field("points", &Activity::points)};
  }
};

// The most points, either way, that an activity is worth and that an admin
// may record for one completion: beyond what any group hands out, far within
// what a total of 64 bits can add up.
inline constexpr std::int64_t kMostPoints = 1'000'000;

using ActivityList = record::ListOf<Activity, "tasks">;

// A user as others may see them: never a password or its hash.
struct User {
  std::int64_t uid = 0;
  std::string name;
  std::string role;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &User::uid), record::field("name", &User::name),
                      record::field("role", &User::role)};
  }
};

using UserList = record::ListOf<User, "users">;

}  // namespace tally::ledger
