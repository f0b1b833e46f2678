/*
 * Takes suggestions for new activities from anyone signed in, and lets admins list and answer
 * them. A suggestion stays open until it is accepted, which creates the activity, or declined.
 * Listing, answering and the test for duplicates all look at the open state, so an answered
 * suggestion drops out of each. Every write shares a transaction with its rules and its audit
 * line.
 */
#include "api/manage/suggestions.hpp"

#include "api/common/activity_state.hpp"
#include "api/common/change_stamps.hpp"
#include "api/common/form.hpp"
#include "api/common/list_page.hpp"
#include "api/common/names.hpp"
#include "api/common/people_state.hpp"
#include "api/common/refusals.hpp"
#include "api/common/state_change.hpp"
#include "api/common/steps.hpp"
#include "api/manage/activity_admin.hpp"
#include "api/manage/manage_rules.hpp"
#include "api/manage/sql.hpp"
#include "auth/session_step.hpp"
#include "store/audit.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

namespace tally::api {

namespace {

// Shared by two routes: suggesting reads the name and points, answering reads the id and the
// choice.
struct SuggestionForm {
  std::int64_t id = 0;
  std::string name;
  std::int64_t points = 0;
  std::int64_t accept = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &SuggestionForm::id), record::field("name", &SuggestionForm::name),
                      record::field("points", &SuggestionForm::points),
                      record::field("accept", &SuggestionForm::accept)};
  }
};

std::string subjectOf(std::int64_t id) { return fmt::format("suggestion {}", id); }

// The suggestion `id` while it is still open; nothing once it was answered
// (or when there is none).
std::optional<Suggestion> openSuggestionIn(store::WriteTransaction& transaction, std::int64_t id) {
  // Stays empty when the query gives no row, which the answering route turns into its refusal for
  // a missing suggestion.
  std::optional<Suggestion> open;
  transaction.forEachRow(manage_sql::kOpenSuggestion, {id}, [&](const store::CurrentRow& row) {
    Suggestion found;
    ledger::scanRecord(row, found);
    open = std::move(found);
  });
  return open;
}

}  // namespace

void suggestTask(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireUser(c);
  if (!caller) return;
  SuggestionForm form;
  if (!decodeForm(c, form, {"name", "points"})) return;
  const NameCheck name = checkName(form.name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  if (!pointsAllowed(form.points)) {
    return answerRefusal(
        c, Refusal::ofField("points", "Points are a whole number from -1,000,000 to 1,000,000."));
  }
  std::string time;
  std::int64_t id = 0;
  const bool suggested =
      writeUnlessRefused(c, db, [&](store::WriteTransaction& transaction) -> RefusalAnswer {
        // Retired activities count too, since the query does not look at that setting: their names
        // cannot be suggested anew. The 0 leaves no activity out, as a suggestion has none yet.
        if (activityNameTaken(transaction, name.name, 0)) {
          return refusing(Refusal::ofField("name", "An activity has this name already."));
        }
        // Compares with open suggestions alone, so a name that was declined may be suggested
        // again. Testing in the transaction that inserts keeps the answer true until the row is
        // written.
        if (store::firstInteger(transaction, manage_sql::kOpenSuggestionNamed, {name.name})) {
          return refusing(Refusal::ofField("name", "Someone suggested this already; it waits for an admin."));
        }
        // Kept in a local outside the transaction so that the stored row and the reply carry the
        // same time.
        time = serverTime();
        id = transaction.insert(manage_sql::kInsertSuggestion, {time, caller->uid, name.name, form.points});
        store::writeAudit(transaction, {.actor = caller->uid,
                                        .action = "suggestion.add",
                                        .subject = subjectOf(id),
                                        .detail = detailOf({{"name", name.name}, {"points", form.points}})});
        // The refusals above return before this, leaving nothing stored.
        transaction.commit();
        return {};
      });
  if (!suggested) return;
  web::Reply(
      c, 200,
      Suggestion{.id = id, .time = time, .uid = caller->uid, .name = name.name, .points = form.points});
}

void getSuggestions(web::Context& c, store::Database& db) {
  if (!auth::requireAdmin(c)) return;
  static constexpr ListSource kOpenPages{.columns = "id, time, uid, name, points",
                                         .from = "activity_suggestions",
                                         .key = "id",
                                         .person = "uid",
                                         .time = "time"};
  // The state is bound as an argument; this condition is what keeps answered suggestions out of
  // the pages.
  answerList<SuggestionList>(c, db, kOpenPages, {}, {{"state = ?", std::string_view("open")}});
}

void answerSuggestion(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  SuggestionForm form;
  if (!decodeForm(c, form, {"id", "accept"})) return;
  // With other values refused here, the steps below can test for 0 and take the rest as
  // acceptance.
  if (form.accept != 0 && form.accept != 1) {
    return answerRefusal(c, Refusal::ofField("accept", "Send 1 to accept or 0 to decline."));
  }
  // Set when the activity is inserted, then read by the audit step, which therefore has to run
  // after it.
  std::int64_t tid = 0;
  const StateChange<Suggestion> change{
      .admit = activeAdminsOnly(caller->uid),
      .load = [&](store::WriteTransaction& t) { return openSuggestionIn(t, form.id); },
      .missing = refusing(Refusal::ofField("id", "This suggestion was answered already.")),
      .rule = [&](store::WriteTransaction& t, const Suggestion& found) -> RefusalAnswer {
        // The name was free when suggested but may have been taken since. If "Dishes" was
        // suggested and an admin then added "Dishes" by hand, accepting is refused with 400 naming
        // "id", while declining still works.
        if (form.accept == 0 || !activityNameTaken(t, found.name, 0)) return {};
        return refusing(Refusal::ofField("id", "An activity has this name already: decline the suggestion."));
      },
      .apply =
          [&](store::WriteTransaction& t, Suggestion& found) {
            if (form.accept == 0) {
              t.execute(manage_sql::kDeclineSuggestion, {form.id});
              return;
            }
            // The activity comes first because the accepted suggestion records its id. Both writes
            // share the transaction, so no suggestion is marked accepted without its activity.
            tid = insertActivity(t, found.name, found.points);
            t.execute(manage_sql::kAcceptSuggestion, {tid, form.id});
          },
      .audit =
          [&](store::WriteTransaction& t, const Suggestion& found) {
            // A decline creates nothing, so its line has empty details; an acceptance records the
            // new activity's id, name and points.
            if (form.accept == 0) {
              store::writeAudit(t, {.actor = caller->uid,
                                    .action = "suggestion.decline",
                                    .subject = subjectOf(form.id),
                                    .detail = "{}"});
              return;
            }
            store::writeAudit(
                t, {.actor = caller->uid,
                    .action = "suggestion.accept",
                    .subject = subjectOf(form.id),
                    .detail = detailOf({{"activity", tid}, {"name", found.name}, {"points", found.points}})});
          }};
  if (changeState(c, db, change)) web::answerWithoutBody(c, 204);
}

}  // namespace tally::api
