/*
 * Lists activities in their arranged order and lets admins add, edit, retire and move them. Each
 * write checks the session, then the form, and only then opens a transaction, in which the
 * caller's admin standing is checked again. Edits and retirements share changeActivity, which
 * loads the activity, lets a callback refuse or alter it, and commits unless refused; adding and
 * moving run their own transaction. The change and its audit line are written before the one
 * Commit, and the reply is sent after it.
 */
#include "api/activity_admin.hpp"

#include "api/activities.hpp"
#include "api/form.hpp"
#include "api/manage_rules.hpp"
#include "api/names.hpp"
#include "api/steps.hpp"
#include "auth/session_step.hpp"
#include "http/query.hpp"
#include "store/audit.hpp"
#include "web/empty_reply.hpp"
#include "web/json_exchange.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tally::api {

namespace {

// One form serves all four posts. Each handler hands decodeForm the names of the fields it takes;
// the others are not used by that handler.
struct activityForm {
  std::int64_t TID = 0;
  std::string Name;
  std::int64_t Points = 0;
  std::int64_t Retired = 0;
  std::int64_t Position = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("tid", &activityForm::TID), record::field("name", &activityForm::Name),
                      record::field("points", &activityForm::Points),
                      record::field("retired", &activityForm::Retired),
                      record::field("position", &activityForm::Position)};
  }
};

// The LEFT JOIN keeps activities that have no settings row, and COALESCE reads those as not
// retired. The column order must match the scan targets in activityIn and allIn, and the trailing
// space lets a WHERE be appended directly.
constexpr std::string_view kOrdered =
    "SELECT activities.id, activities.name, activities.points, COALESCE(activity_settings.retired, 0) "
    "FROM activities LEFT JOIN activity_settings ON activity_settings.activity_id = activities.id ";
// `position IS NULL` is 0 for placed activities and 1 for unplaced ones, so it sorts the placed
// first. With id 7 at position 0, id 3 at position 1 and ids 2 and 9 unplaced, the order is 7, 3,
// 2, 9.
constexpr std::string_view kOrder =
    " ORDER BY activity_settings.position IS NULL, activity_settings.position, activities.id";

std::string subjectOf(std::int64_t tid) { return fmt::format("activity {}", tid); }

std::optional<activity> activityIn(store::WriteTransaction& transaction, std::int64_t tid) {
  std::optional<activity> found;
  transaction.forEachRow(std::string(kOrdered) + "WHERE activities.id = ?", {tid},
                         [&found](const store::CurrentRow& row) {
                           activity a;
                           const store::Target targets[] = {&a.TID, &a.Name, &a.Points, &a.Retired};
                           row.scan(targets);
                           found = std::move(a);
                         });
  return found;
}

// Retired activities are included, so the places moveTask counts and numbers cover them too.
std::vector<activity> allIn(store::WriteTransaction& transaction) {
  std::vector<activity> list;
  transaction.forEachRow(std::string(kOrdered) + std::string(kOrder), {}, [&list](const store::CurrentRow& row) {
    activity a;
    const store::Target targets[] = {&a.TID, &a.Name, &a.Points, &a.Retired};
    row.scan(targets);
    list.push_back(std::move(a));
  });
  return list;
}

Refusal pointsRefusal(std::int64_t points) {
  if (pointsAllowed(points)) return {};
  return Refusal::ofField("points", "Points are a whole number from -1,000,000 to 1,000,000.");
}

// `what` is meaningful only when `refusal` is empty; the early refusals in changeActivity leave it
// blank.
struct Changed {
  Refusal refusal;
  activity what;
};

// Runs `change` on the activity the form names, with the caller checked to
// be an active admin in the same transaction; commits when nothing is refused.
template <class Change>
Changed changeActivity(store::Database& db, std::int64_t actor, std::int64_t tid, Change&& change) {
  store::WriteTransaction transaction(db);
  // The session step has already passed this caller, but the standing is read again here so that
  // the check and the write see the same state of the database.
  if (!isActiveAdmin(transaction, actor)) return {Refusal::ofStatus(403), {}};
  std::optional<activity> what = activityIn(transaction, tid);
  if (!what) return {Refusal::ofField("tid", "There is no such activity."), {}};
  Changed changed{{}, std::move(*what)};
  // The callback gets the loaded activity by reference and brings it up to date itself, as that
  // object becomes the 200 reply. A refusal skips the Commit.
  changed.refusal = change(transaction, changed.what);
  if (!changed.refusal) transaction.Commit();
  return changed;
}

void reply(web::Context& c, const Changed& changed) {
  if (changed.refusal) return answerRefusal(c, changed.refusal);
  web::Reply(c, 200, changed.what);
}

}  // namespace

std::int64_t insertActivity(store::WriteTransaction& transaction, const std::string& name, std::int64_t points) {
  transaction.Execute("INSERT INTO activities (name, points) VALUES (?, ?)", {name, points});
  // last_insert_rowid() speaks of the connection's latest insert, so it has to be read before
  // anything else, such as the audit line, inserts a row.
  const std::int64_t tid = *store::firstInteger(transaction, "SELECT last_insert_rowid()", {});
  // No place of its own: unplaced activities come after the placed ones, by
  // id, and the new id is the largest. A row left by an activity of the
  // same id removed outside Tally would misplace it.
  transaction.Execute("DELETE FROM activity_settings WHERE activity_id = ?", {tid});
  return tid;
}

void getActivities(web::Context& c, store::Database& db) {
  const auto query = http::parseQuery(c.request.query);
  bool withRetired = false;
  if (!query) return web::answerWithoutBody(c, 400);
  for (const http::QueryParameter& p : *query) {
    // Parameters other than "retired" are ignored; "retired" with a value other than "include" is
    // refused, even when another one in the query was good.
    if (p.name != "retired") continue;
    if (p.value != "include") return web::answerWithoutBody(c, 400);
    withRetired = true;
  }
  std::string sql(kOrdered);
  if (!withRetired) sql += "WHERE COALESCE(activity_settings.retired, 0) = 0";
  sql += kOrder;
  store::Rows rows = db.Query(sql);
  replyWithAll<activityArray>(c, rows);
}

void createTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  activityForm form;
  if (!decodeForm(c, form, {"name", "points"})) return;
  // From here on name.name, the name as checkName gives it, is compared, stored and audited, not
  // the raw form.Name.
  const NameCheck name = checkName(form.Name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  if (const Refusal points = pointsRefusal(form.Points)) return answerRefusal(c, points);
  store::WriteTransaction transaction(db);
  if (!isActiveAdmin(transaction, caller->UID)) return web::answerWithoutBody(c, 403);
  // The name is looked up inside the write transaction, so no other write can take it between this
  // check and the insert.
  if (activityNameTaken(transaction, name.name, 0)) {
    return answerRefusal(c, Refusal::ofField("name", "An activity has this name already."));
  }
  const std::int64_t tid = insertActivity(transaction, name.name, form.Points);
  store::writeAudit(transaction, {caller->UID, "activity.add", subjectOf(tid),
                                  detailOf({{"name", name.name}, {"points", form.Points}})});
  transaction.Commit();
  web::Reply(c, 200, activity{tid, name.name, form.Points, 0});
}

void editTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  activityForm form;
  if (!decodeForm(c, form, {"tid", "name", "points"})) return;
  const NameCheck name = checkName(form.Name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  if (const Refusal points = pointsRefusal(form.Points)) return answerRefusal(c, points);
  reply(c, changeActivity(db, caller->UID, form.TID, [&](store::WriteTransaction& t, activity& a) {
          // The activity's own id goes along, where createTask passes 0, so that an edit that
          // keeps the name does not clash with itself.
          if (activityNameTaken(t, name.name, form.TID)) {
            return Refusal::ofField("name", "An activity has this name already.");
          }
          // An edit that changes nothing still answers 200 with the activity, but writes no row
          // and no audit line.
          if (a.Name == name.name && a.Points == form.Points) return Refusal{};
          t.Execute("UPDATE activities SET name = ?, points = ? WHERE id = ?", {name.name, form.Points, form.TID});
          store::writeAudit(t, {caller->UID, "activity.edit", subjectOf(form.TID),
                                detailOf({{"fromName", a.Name},
                                          {"name", name.name},
                                          {"fromPoints", a.Points},
                                          {"points", form.Points}})});
          // Assigned only after the audit line, which needs the old name and points from `a` for
          // fromName and fromPoints.
          a.Name = name.name;
          a.Points = form.Points;
          return Refusal{};
        }));
}

void retireTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  activityForm form;
  if (!decodeForm(c, form, {"tid", "retired"})) return;
  if (form.Retired != 0 && form.Retired != 1) {
    return answerRefusal(c, Refusal::ofField("retired", "Send 1 to retire or 0 to restore."));
  }
  reply(c, changeActivity(db, caller->UID, form.TID, [&](store::WriteTransaction& t, activity& a) {
          if (a.Retired == form.Retired) return Refusal{};
          // The upsert covers an activity with no settings row yet. On an existing row it sets
          // `retired` alone, so the activity keeps its position and returns to it when restored.
          t.Execute("INSERT INTO activity_settings (activity_id, retired) VALUES (?, ?) "
                    "ON CONFLICT (activity_id) DO UPDATE SET retired = excluded.retired",
                    {form.TID, form.Retired});
          store::writeAudit(t, {caller->UID, form.Retired == 1 ? "activity.retire" : "activity.restore",
                                subjectOf(form.TID), "{}"});
          a.Retired = form.Retired;
          return Refusal{};
        }));
}

void moveTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  activityForm form;
  if (!decodeForm(c, form, {"tid", "position"})) return;
  // Only the lower end is refused; a position past the end is clamped below.
  if (form.Position < 0) return answerRefusal(c, Refusal::ofField("position", "A place is 0 or more."));
  store::WriteTransaction transaction(db);
  if (!isActiveAdmin(transaction, caller->UID)) return web::answerWithoutBody(c, 403);
  std::vector<activity> list = allIn(transaction);
  const auto moved = std::find_if(list.begin(), list.end(), [&](const activity& a) { return a.TID == form.TID; });
  if (moved == list.end()) return answerRefusal(c, Refusal::ofField("tid", "There is no such activity."));
  // Copied before the erase, which invalidates `moved`; `from` is worked out before it for the
  // same reason.
  const activity item = *moved;
  const auto from = static_cast<std::int64_t>(moved - list.begin());
  list.erase(moved);
  // The size is taken after the erase, so the largest place is the last one. In A, B, C, D, moving
  // B to 9 gives from 1 and to 3: three remain, and B goes in after D.
  const auto to = std::min<std::int64_t>(form.Position, static_cast<std::int64_t>(list.size()));
  list.insert(list.begin() + to, item);
  // Every activity gets its index as position, so the places run from 0 without gaps or ties, and
  // those unplaced until now become placed where the list showed them.
  for (std::size_t i = 0; i < list.size(); ++i) {
    transaction.Execute("INSERT INTO activity_settings (activity_id, position) VALUES (?, ?) "
                        "ON CONFLICT (activity_id) DO UPDATE SET position = excluded.position",
                        {list[i].TID, static_cast<std::int64_t>(i)});
  }
  store::writeAudit(transaction,
                    {caller->UID, "activity.move", subjectOf(form.TID), detailOf({{"from", from}, {"to", to}})});
  transaction.Commit();
  web::Reply(c, 200, activityArray{std::move(list)});
}

}  // namespace tally::api
