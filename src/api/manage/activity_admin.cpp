/*
 * Serves the list of activities and lets an admin add, edit, retire and reorder them. Each write
 * first checks the session and the form, then opens a transaction in which the caller is checked
 * again, the rows are changed and the audit line is written. Adding and moving spell out that
 * transaction themselves and must commit it; editing and retiring hand their steps to changeState,
 * starting from activityChange. What a step learns inside the transaction reaches the later steps
 * and the reply through local variables that the lambdas capture by reference.
 */
#include "api/manage/activity_admin.hpp"

#include "api/common/activity_state.hpp"
#include "api/common/change_stamps.hpp"
#include "api/common/form.hpp"
#include "api/common/names.hpp"
#include "api/common/people_state.hpp"
#include "api/common/refusals.hpp"
#include "api/common/state_change.hpp"
#include "api/common/steps.hpp"
#include "api/manage/manage_rules.hpp"
#include "api/manage/sql.hpp"
#include "auth/session_step.hpp"
#include "http/query.hpp"
#include "store/audit.hpp"
#include "web/json_exchange.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tally::api {

namespace {

// One form for all the writes: each handler names the fields it needs in its call of decodeForm
// and reads only those, so a field it did not ask for must not be relied on.
struct ActivityForm {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;
  std::int64_t retired = 0;
  std::int64_t position = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("tid", &ActivityForm::tid), record::field("name", &ActivityForm::name),
                      record::field("points", &ActivityForm::points),
                      record::field("retired", &ActivityForm::retired),
                      record::field("position", &ActivityForm::position)};
  }
};

// The audit log's name for an activity, such as "activity 7". It is built from the id, so it stays
// the same when the activity is renamed.
std::string subjectOf(std::int64_t tid) { return fmt::format("activity {}", tid); }

// Reads through the caller's transaction, so the state a change is judged by is the state it is
// written over. Gives nothing when no row has the id.
std::optional<ManagedActivity> activityIn(store::WriteTransaction& transaction, std::int64_t tid) {
  std::optional<ManagedActivity> found;
  transaction.forEachRow(manage_sql::kManagedActivity, {tid}, [&found](const store::CurrentRow& row) {
    ManagedActivity a;
    // The targets carry no column names, so their order has to follow the columns that the
    // statement selects.
    const store::Target targets[] = {&a.tid, &a.name, &a.points, &a.retired};
    row.scanInto(targets);
    found = std::move(a);
  });
  return found;
}

// Every activity, the retired ones included, in the order the page shows them. moveTask takes its
// positions from this order.
std::vector<ManagedActivity> allIn(store::WriteTransaction& transaction) {
  std::vector<ManagedActivity> list;
  transaction.forEachRow(manage_sql::kManagedActivities, {}, [&list](const store::CurrentRow& row) {
    ManagedActivity a;
    const store::Target targets[] = {&a.tid, &a.name, &a.points, &a.retired};
    row.scanInto(targets);
    list.push_back(std::move(a));
  });
  return list;
}

// An empty Refusal tests as false, so callers can write the check and the answer in a single if.
Refusal pointsRefusal(std::int64_t points) {
  if (pointsAllowed(points)) return {};
  return Refusal::ofField("points", "Points are a whole number from -1,000,000 to 1,000,000.");
}

// The steps every change of an activity shares: the caller asked again to
// be an active admin (403 with no body), and the activity the form names
// (400 naming "tid" when there is none).
StateChange<ManagedActivity> activityChange(std::int64_t actor, std::int64_t tid) {
  // The loader captures `tid` by value because it runs after this function has returned; a
  // reference would dangle. Callers add the steps that differ: a rule where one is needed, then
  // apply and audit.
  return {.admit = activeAdminsOnly(actor),
          .load = [tid](store::WriteTransaction& t) { return activityIn(t, tid); },
          .missing = refusing(Refusal::ofField("tid", "There is no such activity."))};
}

}  // namespace

std::int64_t insertActivity(store::WriteTransaction& transaction, const std::string& name,
                            std::int64_t points) {
  // Nothing is committed here and the name and points are not checked: both are left to the
  // caller, whose transaction also has to cover its own audit line.
  const std::int64_t tid = transaction.insert(manage_sql::kInsertActivity, {name, points});
  // No place of its own: unplaced activities come after the placed ones, by
  // id, and the new id is the largest.
  transaction.execute(manage_sql::kForgetActivitySettings, {tid});
  return tid;
}

// Parameters other than "retired" are skipped. A repeated "retired" is checked each time, so a
// single value other than "include" refuses the request even beside a good one.
void getActivities(web::Context& c, store::Database& db) {
  const auto query = http::parseQuery(c.request.query);
  bool withRetired = false;
  if (!query) return web::answerWithoutBody(c, 400);
  for (const http::QueryParameter& p : *query) {
    if (p.name != "retired") continue;
    if (p.value != "include") return web::answerWithoutBody(c, 400);
    withRetired = true;
  }
  store::Rows rows =
      db.query(withRetired ? manage_sql::kManagedActivities : manage_sql::kLiveManagedActivities);
  replyWithAll<ManagedActivityList>(c, rows);
}

void createTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  ActivityForm form;
  if (!decodeForm(c, form, {"name", "points"})) return;
  const NameCheck name = checkName(form.name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  if (const Refusal points = pointsRefusal(form.points)) return answerRefusal(c, points);
  // Declared outside the lambda, as the reply needs the new id once the transaction is over.
  std::int64_t tid = 0;
  const bool added = writeUnlessRefused(c, db, [&](store::WriteTransaction& transaction) -> RefusalAnswer {
    // requireAdmin went by the session; this asks the database within the transaction, so an admin
    // who lost the role in the meantime is still turned away.
    if (!isActiveAdmin(transaction, caller->uid)) return refusingWith(403);
    // The last argument is the id of the activity being named; a new one has none yet, hence 0.
    if (activityNameTaken(transaction, name.name, 0)) {
      return refusing(Refusal::ofField("name", "An activity has this name already."));
    }
    tid = insertActivity(transaction, name.name, form.points);
    store::writeAudit(transaction, {.actor = caller->uid,
                                    .action = "activity.add",
                                    .subject = subjectOf(tid),
                                    .detail = detailOf({{"name", name.name}, {"points", form.points}})});
    // The refusals above return before this line, so they leave nothing stored. The empty answer
    // after it means that nothing was refused.
    transaction.commit();
    return {};
  });
  if (!added) return;
  // Replies with the name as checkName gave it, which is the one stored, rather than the text the
  // client sent.
  web::Reply(c, 200, ManagedActivity{.tid = tid, .name = name.name, .points = form.points, .retired = 0});
}

void editTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  ActivityForm form;
  if (!decodeForm(c, form, {"tid", "name", "points"})) return;
  const NameCheck name = checkName(form.name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  if (const Refusal points = pointsRefusal(form.points)) return answerRefusal(c, points);
  // Holds the old values for the audit line and also marks that something changed: it stays empty
  // when apply returns early, and audit then writes nothing.
  std::optional<ManagedActivity> before;
  StateChange<ManagedActivity> change = activityChange(caller->uid, form.tid);
  // Passes the activity's own id, so that saving it under its present name is not taken for a
  // clash with itself.
  change.rule = [&](store::WriteTransaction& t, const ManagedActivity&) {
    if (!activityNameTaken(t, name.name, form.tid)) return RefusalAnswer{};
    return refusing(Refusal::ofField("name", "An activity has this name already."));
  };
  change.apply = [&](store::WriteTransaction& t, ManagedActivity& a) {
    if (a.name == name.name && a.points == form.points) return;
    t.execute(manage_sql::kUpdateActivity, {name.name, form.points, form.tid});
    // Has to be copied before the next two lines overwrite `a`; otherwise the audit line would
    // give the new values as the old ones too.
    before = a;
    a.name = name.name;
    a.points = form.points;
  };
  // The same name and points again change nothing and write no line.
  change.audit = [&](store::WriteTransaction& t, const ManagedActivity& a) {
    if (!before) return;
    store::writeAudit(t, {.actor = caller->uid,
                          .action = "activity.edit",
                          .subject = subjectOf(a.tid),
                          .detail = detailOf({{"fromName", before->name},
                                              {"name", a.name},
                                              {"fromPoints", before->points},
                                              {"points", a.points}})});
  };
  if (const std::optional<ManagedActivity> edited = changeState(c, db, change)) web::Reply(c, 200, *edited);
}

void retireTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  ActivityForm form;
  if (!decodeForm(c, form, {"tid", "retired"})) return;
  if (form.retired != 0 && form.retired != 1) {
    return answerRefusal(c, Refusal::ofField("retired", "Send 1 to retire or 0 to restore."));
  }
  // Set by apply and read by audit, since `a.retired` equals the wanted value by then whether or
  // not it was changed.
  bool switched = false;
  StateChange<ManagedActivity> change = activityChange(caller->uid, form.tid);
  change.apply = [&](store::WriteTransaction& t, ManagedActivity& a) {
    if (a.retired == form.retired) return;
    t.execute(manage_sql::kSetActivityRetired, {form.tid, form.retired});
    // Keeps the loaded copy in step with the row: audit picks its action from it, and the reply is
    // made from it.
    a.retired = form.retired;
    switched = true;
  };
  // Asking for the state it is in changes nothing and writes no line.
  change.audit = [&](store::WriteTransaction& t, const ManagedActivity& a) {
    if (!switched) return;
    store::writeAudit(t, {.actor = caller->uid,
                          .action = a.retired == 1 ? "activity.retire" : "activity.restore",
                          .subject = subjectOf(a.tid),
                          .detail = "{}"});
  };
  if (const std::optional<ManagedActivity> changed = changeState(c, db, change)) web::Reply(c, 200, *changed);
}

// Positions count the retired activities too. With A, B, C, D stored, moving A to position 2 takes
// it out, leaving B, C, D, and puts it back at index 2: B, C, A, D. The audit line then says from
// 0 to 2.
void moveTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  ActivityForm form;
  if (!decodeForm(c, form, {"tid", "position"})) return;
  if (form.position < 0) return answerRefusal(c, Refusal::ofField("position", "A place is 0 or more."));
  std::vector<ManagedActivity> list;
  const bool moved = writeUnlessRefused(c, db, [&](store::WriteTransaction& transaction) -> RefusalAnswer {
    if (!isActiveAdmin(transaction, caller->uid)) return refusingWith(403);
    list = allIn(transaction);
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const ManagedActivity& a) { return a.tid == form.tid; });
    if (found == list.end()) return refusing(Refusal::ofField("tid", "There is no such activity."));
    // The copy and the old index must both be taken before the erase, which invalidates `found`.
    const ManagedActivity item = *found;
    const auto from = static_cast<std::int64_t>(found - list.begin());
    list.erase(found);
    // The list is one shorter now, so its size is the last place. With four activities, position 9
    // becomes min(9, 3) = 3, and the audit line records that 3, not the 9 asked for.
    const auto to = std::min<std::int64_t>(form.position, static_cast<std::int64_t>(list.size()));
    list.insert(list.begin() + to, item);
    // Writes a position for every activity, not just the moved one: those never placed have none
    // of their own, and the numbers must run from 0 without gaps or ties for the stored order to
    // match `list`.
    for (std::size_t i = 0; i < list.size(); ++i) {
      transaction.execute(manage_sql::kSetActivityPosition, {list[i].tid, static_cast<std::int64_t>(i)});
    }
    // Unlike an edit or a retirement that changes nothing, a move to the place the activity
    // already has is still written to the log.
    store::writeAudit(transaction, {.actor = caller->uid,
                                    .action = "activity.move",
                                    .subject = subjectOf(form.tid),
                                    .detail = detailOf({{"from", from}, {"to", to}})});
    transaction.commit();
    return {};
  });
  if (moved) web::Reply(c, 200, ManagedActivityList{std::move(list)});
}

}  // namespace tally::api
