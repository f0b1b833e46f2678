#include "api/undo.hpp"

#include "api/history.hpp"
#include "api/iso_time.hpp"
#include "api/posted_completion.hpp"
#include "api/record_scan.hpp"
#include "api/reversal.hpp"
#include "auth/session_step.hpp"
#include "store/write_transaction.hpp"
#include "web/empty_reply.hpp"
#include "web/json_exchange.hpp"

#include <optional>
#include <vector>

namespace tally::api {
namespace {

bool withinWindow(const std::string& time, std::chrono::system_clock::time_point now) {
  const std::optional<Instant> instant = parseInstant(time);
  if (!instant) return false;
  // In the clock's nanoseconds, the instants of years far from now would
  // overflow; in milliseconds every year from 0000 to 9999 fits.
  const Instant current = std::chrono::floor<std::chrono::milliseconds>(now);
  const auto distance = *instant > current ? *instant - current : current - *instant;
  return distance <= kUndoWindow;
}

// What the transaction found: a status to answer, and the reversal it
// stored for a 200.
struct Outcome {
  int status = 304;
  historyData reversal;
};

// The rows that an undo of `posted` could concern: every completion of its
// user and activity, whichever time, since an older reversal may have been
// written with the time of its undo.
std::vector<historyData> rowsOfTask(store::WriteTransaction& transaction, const historyData& posted) {
  std::vector<historyData> rows;
  transaction.forEachRow(
      "SELECT uid, taskid, time, pointsGained FROM history WHERE uid = ? AND taskid = ? ORDER BY rowid",
      {posted.UID, posted.TID}, [&rows](const store::CurrentRow& row) {
        historyData item;
        scanRecord(row, item);
        rows.push_back(std::move(item));
      });
  return rows;
}

Outcome reverseInTransaction(web::Context& c, store::Database& db, const historyData& posted) {
  store::WriteTransaction transaction(db);
  const std::vector<historyData> rows = rowsOfTask(transaction, posted);
  const std::vector<Pairing> pairing = pairReversals(rows);
  const UndoTarget target = findUndoTarget(rows, pairing, posted.UID, posted.TID, posted.Time);
  if (target.kind == UndoTarget::Kind::none) return {404, {}};
  if (target.kind == UndoTarget::Kind::allUndone) return {409, {}};
  const std::optional<historyData> reversal = reversalOf(rows[target.index]);
  if (!reversal) {
    c.recordError({"undo: the reversal of INT64_MIN points does not fit 64 bits", {}, true});
    return {304, {}};
  }
  transaction.Execute("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                      {reversal->UID, reversal->TID, reversal->Time, reversal->PointsGained});
  transaction.Commit();
  return {200, *reversal};
}

}  // namespace

void undoCompletion(web::Context& c, store::Database& db, const base::WallClock& now) {
  std::optional<PostedCompletion> posting = readPostedCompletion(c);
  if (!posting) return;
  const historyData& posted = posting->row;
  if (!withinWindow(posted.Time, now())) {
    web::answerWithoutBody(c, 422);
    return;
  }
  Outcome outcome;
  try {
    outcome = reverseInTransaction(c, db, posted);
  } catch (const store::Error& e) {
    c.recordError({e.what(), {}, true});
  }
  if (outcome.status == 200) {
    web::Reply(c, 200, outcome.reversal);
  } else {
    web::answerWithoutBody(c, outcome.status);
  }
}

}  // namespace tally::api
