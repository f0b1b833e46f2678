#include "api/history/undo.hpp"
#include "store/schema_versions.hpp"

#include "api/common/change_stamps.hpp"
#include "api/common/refusals.hpp"
#include "api/common/schema_gate.hpp"
#include "api/common/sql.hpp"
#include "api/history/history.hpp"
#include "api/history/posted_completion.hpp"
#include "api/history/recorders.hpp"
#include "api/history/reversal.hpp"
#include "api/history/sql.hpp"
#include "auth/session_step.hpp"
#include "base/iso_time.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace tally::api {
namespace {

// What the file keeps beside the history, read once per undo.
struct UndoRules {
  bool recordersKept = false;  // history_recorders: who wrote a row for someone else
  bool auditKept = false;      // audit_log
};

bool withinWindow(const std::string& time, std::chrono::system_clock::time_point now) {
  const std::optional<base::Instant> instant = base::parseInstant(time);
  if (!instant) return false;
  // In the clock's nanoseconds, the instants of years far from now would
  // overflow; in milliseconds every year from 0000 to 9999 fits.
  const base::Instant current = std::chrono::floor<std::chrono::milliseconds>(now);
  const auto distance = *instant > current ? *instant - current : current - *instant;
  return distance <= kUndoWindow;
}

// What the transaction found: a status to answer (with a reason and a
// sentence for a 403), and the reversal it stored for a 200.
struct Outcome {
  int status = 304;
  ledger::Completion reversal{};
  std::string_view reason{};
  std::string_view message{};
  bool overflows = false;  // the reversal's points do not fit 64 bits
};

// A row an undo could concern, with its place in the table.
struct TaskRow {
  std::int64_t rowid = 0;
  ledger::Completion row;
};

// The rows that an undo of `posted` could concern: every completion of its
// user and activity, whichever time, since an older reversal may have been
// written with the time of its undo.
std::vector<TaskRow> rowsOfTask(store::WriteTransaction& transaction, const ledger::Completion& posted) {
  std::vector<TaskRow> rows;
  transaction.forEachRow(history_sql::kRowsOfTask, {posted.uid, posted.tid},
                         [&rows](const store::CurrentRow& row) {
                           TaskRow item;
                           const store::Target targets[] = {&item.rowid, &item.row.uid, &item.row.tid,
                                                            &item.row.time, &item.row.pointsGained};
                           row.scanInto(targets);
                           rows.push_back(std::move(item));
                         });
  return rows;
}

// Why a caller who is not an admin may not undo `target`, a row of their
// own, as a sentence for them; empty when they may. See undo.hpp for the rule.
std::string_view whyMemberMayNotUndo(store::WriteTransaction& transaction, const UndoRules& rules,
                                     const TaskRow& target, std::int64_t caller) {
  const ledger::Completion& row = target.row;
  if (row.tid == 0) return "A bonus or penalty is undone by an admin.";
  if (rules.recordersKept) {
    if (const std::optional<std::int64_t> recorder = recorderOf(transaction, target.rowid, row)) {
      return *recorder == caller ? std::string_view()
                                 : "An admin recorded this for you: an admin can undo it.";
    }
  }
  if (row.pointsGained >= 0) return {};
  const std::optional<std::int64_t> points =
      store::firstInteger(transaction, common_sql::kActivityPoints, {row.tid});
  if (points && *points == row.pointsGained) return {};
  return "Only an admin can undo this, as it may have been recorded for you by an admin.";
}

// The steps of an undo, in the transaction of its write.
Outcome reverseIn(store::WriteTransaction& transaction, const PostedCompletion& posting,
                  const UndoRules& rules) {
  const ledger::Completion& posted = posting.row;
  const std::vector<TaskRow> found = rowsOfTask(transaction, posted);
  std::vector<ledger::Completion> rows;
  rows.reserve(found.size());
  for (const TaskRow& item : found) rows.push_back(item.row);
  const std::vector<Pairing> pairing = pairReversals(rows);
  const UndoTarget target = findUndoTarget(rows, pairing, posted.uid, posted.tid, posted.time);
  if (target.kind == UndoTarget::Kind::none) return {.status = 404};
  if (target.kind == UndoTarget::Kind::allUndone) return {.status = 409};
  const TaskRow& original = found[target.index];
  if (!posting.byAdmin()) {
    const std::string_view refused = whyMemberMayNotUndo(transaction, rules, original, posting.caller->uid);
    if (!refused.empty()) return {.status = 403, .reason = "admin-only", .message = refused};
  }
  const std::optional<ledger::Completion> reversal = reversalOf(original.row);
  if (!reversal) return {.status = 304, .overflows = true};
  transaction.execute(history_sql::kInsertCompletion,
                      {reversal->uid, reversal->tid, reversal->time, reversal->pointsGained});
  if (rules.recordersKept) noteRecorder(transaction, *reversal, posting.caller->uid);
  if (rules.auditKept) {
    store::writeAudit(transaction, {.actor = posting.caller->uid,
                                    .action = "completion.undo",
                                    .subject = fmt::format("user {}", reversal->uid),
                                    .detail = detailOf({{"tid", reversal->tid},
                                                        {"time", reversal->time},
                                                        {"points", original.row.pointsGained}})});
  }
  transaction.commit();
  return {.status = 200, .reversal = *reversal};
}

Outcome reverseInTransaction(web::Context& c, store::Database& db, const PostedCompletion& posting,
                             const UndoRules& rules) {
  const Outcome outcome =
      store::writeTogetherGiving(db, [&posting, &rules](store::WriteTransaction& transaction) {
        return reverseIn(transaction, posting, rules);
      });
  if (outcome.overflows)
    c.recordError({"undo: the reversal of INT64_MIN points does not fit 64 bits", {}, true});
  return outcome;
}

}  // namespace

void undoCompletion(web::Context& c, store::Database& db, const base::WallClock& now) {
  std::optional<PostedCompletion> posting =
      readPostedCompletion(c, "Only an admin can undo what someone else recorded.");
  if (!posting) return;
  const ledger::Completion& posted = posting->row;
  if (!withinWindow(posted.time, now())) {
    web::answerWithoutBody(c, 422);
    return;
  }
  // Read before the transaction: a fresh read of the version takes a turn
  // of its own, which the transaction's would hold up.
  const UndoRules rules{hasSchema(db, store::kRecordersVersion), hasSchema(db, store::kAuditLogVersion)};
  const Outcome outcome = reverseInTransaction(c, db, *posting, rules);
  if (outcome.status == 200) {
    web::Reply(c, 200, outcome.reversal);
  } else if (outcome.status == 403) {
    c.recordError({"undo: " + std::string(outcome.message), {}, false});
    refuseState(c, 403, outcome.reason, outcome.message);
  } else {
    web::answerWithoutBody(c, outcome.status);
  }
}

}  // namespace tally::api
