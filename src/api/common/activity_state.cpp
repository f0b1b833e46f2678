#include "api/common/activity_state.hpp"

#include "api/common/schema_gate.hpp"
#include "api/common/sql.hpp"
#include "store/query.hpp"
#include "store/schema_versions.hpp"

#include <fmt/format.h>

#include <string_view>

namespace tally::api {

namespace {

// The points of the activity with id `tid`; nothing when there is none.
// Throws store::Error when the query fails or the points cannot be read.
std::optional<std::int64_t> activityPoints(store::Database& db, std::int64_t tid) {
  const store::Argument arguments[] = {tid};
  store::Rows rows = store::query(db, common_sql::kActivityPoints, arguments);
  if (!rows.next()) {
    if (const store::Error* failed = rows.error()) throw *failed;
    return std::nullopt;
  }
  std::int64_t points = 0;
  rows.scan(points);
  return points;
}

// Whether the activity with id `tid` is retired (no longer offered for
// "Done"); false on a file below the management schema, which has no
// retiring. Throws store::Error when the query fails.
bool activityRetired(store::Database& db, std::int64_t tid) {
  if (!hasSchema(db, store::kManagementVersion)) return false;
  const store::Argument arguments[] = {tid};
  store::Rows rows = store::query(db, common_sql::kActivityIsRetired, arguments);
  const bool retired = rows.next();
  if (const store::Error* failed = rows.error()) throw *failed;
  return retired;
}

}  // namespace

bool pointsAllowed(std::int64_t points) noexcept {
  return points >= -ledger::kMostPoints && points <= ledger::kMostPoints;
}

void refusePoints(web::Context& c) {
  c.recordError({fmt::format("points outside -{0}..{0}", ledger::kMostPoints), {}, false});
}

std::optional<ActivityState> activityForDone(store::Database& db, std::int64_t tid) {
  if (!hasSchema(db, store::kRewardsVersion)) {
    const std::optional<std::int64_t> points = activityPoints(db, tid);
    if (!points) return std::nullopt;
    return ActivityState{.tid = tid, .points = *points, .retired = activityRetired(db, tid)};
  }
  const store::Argument arguments[] = {tid};
  store::Rows rows = store::query(db, common_sql::kActivityState, arguments);
  if (!rows.next()) {
    if (const store::Error* failed = rows.error()) throw *failed;
    return std::nullopt;
  }
  std::int64_t points = 0;
  std::int64_t retired = 0;
  std::int64_t needsApproval = 0;
  rows.scan(points, retired, needsApproval);
  return ActivityState{
      .tid = tid, .points = points, .retired = retired != 0, .needsApproval = needsApproval != 0};
}

std::optional<ActivityState> activityIn(store::WriteTransaction& transaction, std::int64_t tid) {
  std::optional<ActivityState> state;
  transaction.forEachRow(common_sql::kActivityState, {tid}, [&](const store::CurrentRow& row) {
    std::int64_t points = 0;
    std::int64_t retired = 0;
    std::int64_t needsApproval = 0;
    const store::Target targets[] = {&points, &retired, &needsApproval};
    row.scanInto(targets);
    state = ActivityState{
        .tid = tid, .points = points, .retired = retired != 0, .needsApproval = needsApproval != 0};
  });
  return state;
}

}  // namespace tally::api
