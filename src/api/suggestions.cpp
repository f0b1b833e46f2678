/*
 * Takes suggestions of new activities from users, lists the open ones to admins and lets an admin
 * accept or decline each. The two handlers that write keep one order: the caller, the form, then a
 * transaction holding the checks against the tables, the change and its audit entry. The refusals
 * come before the first write, and success is answered only after Commit.
 */
#include "api/suggestions.hpp"

#include "api/activities.hpp"
#include "api/activity_admin.hpp"
#include "api/form.hpp"
#include "api/list_page.hpp"
#include "api/manage_rules.hpp"
#include "api/names.hpp"
#include "api/steps.hpp"
#include "auth/session_step.hpp"
#include "store/audit.hpp"
#include "web/empty_reply.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

namespace tally::api {

namespace {

// One form serves both writing handlers: suggestTask reads name and points, answerSuggestion reads
// id and accept. The list given to decodeForm names the fields that a handler uses.
struct suggestionForm {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Points = 0;
  std::int64_t Accept = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &suggestionForm::ID), record::field("name", &suggestionForm::Name),
                      record::field("points", &suggestionForm::Points),
                      record::field("accept", &suggestionForm::Accept)};
  }
};

std::string subjectOf(std::int64_t id) { return fmt::format("suggestion {}", id); }

}  // namespace

void suggestTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireUser(c);
  if (!caller) return;
  suggestionForm form;
  if (!decodeForm(c, form, {"name", "points"})) return;
  const NameCheck name = checkName(form.Name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  if (!pointsAllowed(form.Points)) {
    return answerRefusal(c, Refusal::ofField("points", "Points are a whole number from -1,000,000 to 1,000,000."));
  }
  // The lookups and the insert share one transaction, so the name is judged against the same state
  // that the new row joins.
  store::WriteTransaction transaction(db);
  if (activityNameTaken(transaction, name.name, 0)) {
    return answerRefusal(c, Refusal::ofField("name", "An activity has this name already."));
  }
  // Both sides go through tally_name_key, so names clash when their keys are equal, even if their
  // spelling differs. Only open suggestions block a name: one that was declined may be suggested
  // again.
  if (store::firstInteger(transaction, "SELECT 1 FROM activity_suggestions WHERE state = 'open' AND tally_name_key(name) = tally_name_key(?)",
                 {name.name})) {
    return answerRefusal(c, Refusal::ofField("name", "Someone suggested this already; it waits for an admin."));
  }
  // Kept in a variable so that the stored row and the reply show the same time.
  const std::string time = serverTime();
  transaction.Execute("INSERT INTO activity_suggestions (time, uid, name, points) VALUES (?, ?, ?, ?)",
                      {time, caller->UID, name.name, form.Points});
  // Must come before any other insert on this connection, which would change last_insert_rowid().
  // The SELECT gives one row whatever the table holds, hence the dereference without a check.
  const std::int64_t id = *store::firstInteger(transaction, "SELECT last_insert_rowid()", {});
  store::writeAudit(transaction, {caller->UID, "suggestion.add", subjectOf(id),
                                  detailOf({{"name", name.name}, {"points", form.Points}})});
  transaction.Commit();
  web::Reply(c, 200, suggestion{id, time, caller->UID, name.name, form.Points});
}

void getSuggestions(web::Context& c, store::Database& db) {
  if (!auth::requireAdmin(c)) return;
  static constexpr ListSource kOpenPages{.columns = "id, time, uid, name, points",
                                         .from = "activity_suggestions",
                                         .key = "id",
                                         .person = "uid",
                                         .time = "time"};
  // The fixed condition keeps answered suggestions out of the list.
  answerList<suggestionArray>(c, db, kOpenPages, {}, {{"state = ?", std::string_view("open")}});
}

void answerSuggestion(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  suggestionForm form;
  if (!decodeForm(c, form, {"id", "accept"})) return;
  // Without this check a value such as 2 would fall into the else branch below and decline the
  // suggestion.
  if (form.Accept != 0 && form.Accept != 1) {
    return answerRefusal(c, Refusal::ofField("accept", "Send 1 to accept or 0 to decline."));
  }
  store::WriteTransaction transaction(db);
  // Asked again inside the transaction, because the caller may have stopped being an active admin
  // since requireAdmin let the request through.
  if (!isActiveAdmin(transaction, caller->UID)) return web::answerWithoutBody(c, 403);
  suggestion found;
  bool open = false;
  // Looking for the open state here means that a second answer to the same suggestion finds no
  // row, so it cannot add the activity twice. An id that no row has ends in the same refusal.
  transaction.forEachRow("SELECT id, time, uid, name, points FROM activity_suggestions WHERE id = ? AND state = 'open'",
                         {form.ID}, [&](const store::CurrentRow& row) {
                           scanRecord(row, found);
                           open = true;
                         });
  if (!open) return answerRefusal(c, Refusal::ofField("id", "This suggestion was answered already."));
  if (form.Accept == 1) {
    // The name was free when it was suggested, but an activity may have taken it since. The
    // suggestion stays open after this refusal, so the admin can still decline it.
    if (activityNameTaken(transaction, found.Name, 0)) {
      return answerRefusal(c, Refusal::ofField("id", "An activity has this name already: decline the suggestion."));
    }
    // The activity goes in first because the suggestion's row records its id.
    const std::int64_t tid = insertActivity(transaction, found.Name, found.Points);
    transaction.Execute("UPDATE activity_suggestions SET state = 'accepted', activity_id = ? WHERE id = ?",
                        {tid, form.ID});
    store::writeAudit(transaction, {caller->UID, "suggestion.accept", subjectOf(form.ID),
                                    detailOf({{"activity", tid}, {"name", found.Name}, {"points", found.Points}})});
  } else {
    transaction.Execute("UPDATE activity_suggestions SET state = 'declined' WHERE id = ?", {form.ID});
    store::writeAudit(transaction, {caller->UID, "suggestion.decline", subjectOf(form.ID), "{}"});
  }
  transaction.Commit();
  web::answerWithoutBody(c, 204);
}

}  // namespace tally::api
