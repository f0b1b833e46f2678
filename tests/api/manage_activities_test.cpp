/*
 * Runs the activity, suggestion, bonus and audit routes against a test database that starts with
 * two activities, Dishes (id 1) and Bins (id 2). Requests carry the cookies of a member, an admin
 * or nobody, and their effect is read back through another route or straight from SQL. State
 * builds up within a test: ids are handed out in order, and later steps rely on the ids that
 * earlier ones created. Where requests must be refused, snapshot() is compared before and after.
 */
#include "api/history/history.hpp"
#include "api/manage/activities.hpp"
#include "api/manage/activity_admin.hpp"
#include "api/manage/audit_log.hpp"
#include "api/manage/bonuses.hpp"
#include "api/manage/suggestions.hpp"
#include "support/manage_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;

class ManageActivitiesTest : public testing::ManageTest {
 protected:
  ApiHandler create_ = routed([](web::Context& c, store::Database& db) { createTask(c, db); });
  ApiHandler edit_ = routed([](web::Context& c, store::Database& db) { editTask(c, db); });
  ApiHandler retire_ = routed([](web::Context& c, store::Database& db) { retireTask(c, db); });
  ApiHandler move_ = routed([](web::Context& c, store::Database& db) { moveTask(c, db); });
  ApiHandler list_ = routed([](web::Context& c, store::Database& db) { getActivities(c, db); });
  ApiHandler tasks_ = routed([](web::Context& c, store::Database& db) { getTasks(c, db); });
  ApiHandler addTask_ = routed([](web::Context& c, store::Database& db) { addTask(c, db); });
  ApiHandler complete_ = routed([](web::Context& c, store::Database& db) { completeTask(c, db); });
  ApiHandler suggest_ = routed([](web::Context& c, store::Database& db) { suggestTask(c, db); });
  ApiHandler suggestions_ = routed([](web::Context& c, store::Database& db) { getSuggestions(c, db); });
  ApiHandler answer_ = routed([](web::Context& c, store::Database& db) { answerSuggestion(c, db); });
  ApiHandler bonus_ = routed([](web::Context& c, store::Database& db) { giveBonus(c, db); });
  ApiHandler reasons_ = routed([](web::Context& c, store::Database& db) { getBonusReasons(c, db); });
  ApiHandler audit_ = routed([](web::Context& c, store::Database& db) { getAuditLog(c, db); });

  // The names of /getActivities' reply, in order.
  std::vector<std::string> offered(const std::string& target = "/getActivities") {
    const Answer a = get(list_, target, signedIn());
    // EXPECT and not ASSERT, because GoogleTest's fatal checks return without a value and would
    // not compile in a function that returns one.
    EXPECT_EQ(a.status, 200);
    std::vector<std::string> names;
    static const std::regex name("\"name\": \"([^\"]*)\"");
    // The iterators point into the reply's body, so the reply has to stay in a named variable
    // while the loop runs. A default-made iterator marks the end.
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), name); it != std::sregex_iterator();
         ++it) {
      names.push_back((*it)[1]);
    }
    return names;
  }
};

TEST_F(ManageActivitiesTest, AdminRoutesRefuseNoSessionAndMembersAndChangeNothing) {
  struct Case {
    const char* name;
    const ApiHandler* handler;
    const char* body;
  };
  const Case cases[] = {
      {"create", &create_, R"({"name":"Feed the cat","points":2})"},
      {"edit", &edit_, R"({"tid":1,"name":"Dishes","points":500})"},
      {"retire", &retire_, R"({"tid":1,"retired":1})"},
      {"move", &move_, R"({"tid":2,"position":0})"},
      {"answer", &answer_, R"({"id":1,"accept":1})"},
      {"bonus", &bonus_, R"({"uid":2,"points":1000,"reason":"Robin-made bonus"})"},
      {"addTask", &addTask_, R"({"name":"Robin-made bonus","points":1000})"},
  };
  const std::string before = snapshot();
  const auto robin = sessionOf(2, "robin", "member");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(*c.handler, c.body, {}).status, 401);
    // A signed-in member gets 403 where no session gets 401. The answer case names suggestion 1
    // though this test files none, so the role has to be checked before the id.
    const Answer member = post(*c.handler, c.body, robin);
    EXPECT_EQ(member.status, 403);
    EXPECT_EQ(member.body, "");
  }
  EXPECT_EQ(get(suggestions_, "/getSuggestions", robin).status, 403);
  EXPECT_EQ(get(audit_, "/getAuditLog", robin).status, 403);
  EXPECT_EQ(get(audit_, "/getAuditLog", {}).status, 401);
  // This route and the next ask for a session but not for an admin; robin uses both in later
  // tests.
  EXPECT_EQ(get(reasons_, "/getBonusReasons", {}).status, 401);
  EXPECT_EQ(post(suggest_, R"({"name":"Feed the cat","points":2})", {}).status, 401);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ManageActivitiesTest, AFieldThatIsWrongIs400NamingItAndChangesNothing) {
  struct Case {
    const ApiHandler* handler;
    std::string body;
    const char* field;
  };
  // Names clash whatever their case, so "dishes" is refused for a new activity and "BINS" for
  // activity 1. Points must be whole numbers, and 1000001 is too far from zero in either
  // direction. A bonus cannot be 0, and its reason must be a single line, not blank and shorter
  // than 121 characters. Ids 7, 9, 42 and 77 belong to nothing. In the raw strings \t and \n reach
  // the parser as JSON escapes.
  const Case cases[] = {
      {&create_, R"({"name":"dishes","points":2})", "name"},
      {&create_, R"({"name":" \t ","points":2})", "name"},
      {&create_, R"({"name":"Mint","points":1000001})", "points"},
      {&create_, R"({"name":"Mint","points":-1000001})", "points"},
      {&create_, R"({"name":"Mint","points":2.5})", "points"},
      {&edit_, R"({"tid":1,"name":"BINS","points":5})", "name"},
      {&edit_, R"({"tid":7,"name":"Seven","points":5})", "tid"},
      {&edit_, R"({"tid":1,"name":"Dishes","points":99999999})", "points"},
      {&retire_, R"({"tid":1,"retired":3})", "retired"},
      {&retire_, R"({"tid":9,"retired":1})", "tid"},
      {&move_, R"({"tid":1,"position":-1})", "position"},
      {&move_, R"({"tid":9,"position":0})", "tid"},
      {&bonus_, R"({"uid":2,"points":0,"reason":"Nothing"})", "points"},
      {&bonus_, R"({"uid":2,"points":1000001,"reason":"Too much"})", "points"},
      {&bonus_, R"({"uid":2,"points":5,"reason":"   "})", "reason"},
      {&bonus_, R"({"uid":2,"points":5,"reason":"two\nlines"})", "reason"},
      {&bonus_, R"({"uid":2,"points":5,"reason":")" + std::string(121, 'r') + "\"}", "reason"},
      {&bonus_, R"({"uid":42,"points":5,"reason":"Nobody"})", "uid"},
      {&suggest_, R"({"name":"Bins","points":1})", "name"},
      {&suggest_, R"({"name":"Mint","points":2000000})", "points"},
      {&answer_, R"({"id":77,"accept":1})", "id"},
      {&answer_, R"({"id":1,"accept":5})", "accept"},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Sent as an admin, so the 400 comes from the field and not from the role.
    const Answer a = post(*c.handler, c.body, signedInAsAdmin());
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find(std::string("\"field\": \"") + c.field + "\""), std::string::npos) << a.body;
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ManageActivitiesTest, AnEditKeepsThePastAndARetiredActivityLeavesDoneButNotTheLists) {
  ASSERT_EQ(post(edit_, R"({"tid":1,"name":"Wash up","points":8})", signedInAsAdmin()).status, 200);
  // The row was earned at 5 points; raising the activity to 8 must not change it.
  EXPECT_EQ(text("SELECT pointsGained FROM history WHERE taskid = 1"), "5") << "the history is a ledger";
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'activity.edit'"),
            R"({"fromName":"Dishes","name":"Wash up","fromPoints":5,"points":8})");

  ASSERT_EQ(post(retire_, R"({"tid":1,"retired":1})", signedInAsAdmin()).status, 200);
  EXPECT_EQ(offered(), std::vector<std::string>{"Bins"});
  // A retired activity keeps its place: Wash up is still ahead of Bins here, and is first again
  // once it is brought back below.
  EXPECT_EQ(offered("/getActivities?retired=include"), (std::vector<std::string>{"Wash up", "Bins"}));
  EXPECT_EQ(get(list_, "/getActivities?retired=yes", signedIn()).status, 400);
  const Answer tasks = get(tasks_, "/getTasks", {});
  EXPECT_NE(tasks.body.find("\"Wash up\""), std::string::npos)
      << "/getTasks lists every activity, retired ones too";

  ASSERT_EQ(post(retire_, R"({"tid":1,"retired":0})", signedInAsAdmin()).status, 200);
  EXPECT_EQ(offered(), (std::vector<std::string>{"Wash up", "Bins"}));
}

TEST_F(ManageActivitiesTest, MovingPutsAnActivityAtItsPlaceAndNewOnesGoLast) {
  ASSERT_EQ(post(create_, R"({"name":"Feed the cat","points":2})", signedInAsAdmin()).status, 200);
  EXPECT_EQ(post(create_, R"({"name":"feed THE cat","points":2})", signedInAsAdmin()).status, 400)
      << "the duplicate of four in a row goes in no more";
  EXPECT_EQ(offered(), (std::vector<std::string>{"Dishes", "Bins", "Feed the cat"}));
  struct Case {
    const char* body;
    std::vector<std::string> order;
  };
  // Each case starts from the order the one before it left. The position counts from 0 in the list
  // without the moved activity, and a place past the end means last. In the second case, taking
  // out activity 3 leaves Dishes, Bins, and putting it in at 1 gives Dishes, Feed the cat, Bins.
  // In the third, 99 puts Dishes after the other two; 2 is that same place, so the fourth changes
  // nothing.
  const Case cases[] = {
      {R"({"tid":3,"position":0})", {"Feed the cat", "Dishes", "Bins"}},
      {R"({"tid":3,"position":1})", {"Dishes", "Feed the cat", "Bins"}},
      {R"({"tid":1,"position":99})", {"Feed the cat", "Bins", "Dishes"}},
      {R"({"tid":1,"position":2})", {"Feed the cat", "Bins", "Dishes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(post(move_, c.body, signedInAsAdmin()).status, 200);
    EXPECT_EQ(offered(), c.order);
  }
  ASSERT_EQ(post(create_, R"({"name":"Water plants","points":1})", signedInAsAdmin()).status, 200);
  EXPECT_EQ(offered().back(), "Water plants");
}

TEST_F(ManageActivitiesTest, ABonusIsAHistoryRowWithItsReasonBesideIt) {
  const Answer given =
      post(bonus_, R"({"uid":2,"points":10,"reason":"  Helped a neighbour  "})", signedInAsAdmin());
  ASSERT_EQ(given.status, 200) << given.body;
  const Answer taken =
      post(bonus_, R"({"uid":2,"points":-3,"reason":"Left the door open"})", signedInAsAdmin());
  ASSERT_EQ(taken.status, 200);
  // Bonuses carry taskid 0, which keeps them apart from the activities. Rowid order puts the gift
  // first and the deduction second.
  const std::vector<std::string> rows = textRows(
      "SELECT uid || '|' || taskid || '|' || time || '|' || pointsGained FROM history WHERE taskid = 0 "
      "ORDER BY rowid");
  ASSERT_EQ(rows.size(), 2u);
  const std::regex row(R"(2\|0\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\|(10|-3))");
  for (const std::string& r : rows) EXPECT_TRUE(std::regex_match(r, row)) << r;
  // "2|0|" takes 4 characters and the time 24 (10 for the date, T, 12 for the clock, Z), so this
  // compares the times alone.
  EXPECT_NE(rows[0].substr(4, 24), rows[1].substr(4, 24)) << "two bonuses within a millisecond are apart";

  const Answer reasons = get(reasons_, "/getBonusReasons?uid=2", sessionOf(2, "robin", "member"));
  ASSERT_EQ(reasons.status, 200);
  EXPECT_NE(reasons.body.find("\"reason\": \"Helped a neighbour\""), std::string::npos) << reasons.body;
  EXPECT_NE(reasons.body.find("\"points\": -3"), std::string::npos);
  EXPECT_NE(reasons.body.find("\"giver\": 1"), std::string::npos);
  EXPECT_EQ(get(reasons_, "/getBonusReasons?from=yesterday", signedIn()).status, 400);
  // The last bonus took points away, and that is logged under an action name of its own.
  EXPECT_EQ(text("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1"), "penalty.give");
}

TEST_F(ManageActivitiesTest, AMembersSuggestionWaitsForAnAdminWhoAcceptsOrDeclinesItOnce) {
  const auto robin = sessionOf(2, "robin", "member");
  ASSERT_EQ(post(suggest_, R"({"name":"Walk the dog","points":4})", robin).status, 200);
  ASSERT_EQ(post(suggest_, R"({"name":"Robin-made bonus","points":1000})", robin).status, 200);
  EXPECT_EQ(post(suggest_, R"({"name":"walk the dog","points":4})", robin).status, 400) << "already waiting";
  EXPECT_EQ(number("SELECT count(*) FROM activities"), 2) << "a suggestion is not an activity";
  const Answer queue = get(suggestions_, "/getSuggestions", signedInAsAdmin());
  EXPECT_NE(queue.body.find("Walk the dog"), std::string::npos);

  // The ids follow the order of the posts above: 1 is the dog walk, 2 the bonus. Only the accepted
  // one joins the activities, at the end.
  EXPECT_EQ(post(answer_, R"({"id":1,"accept":1})", signedInAsAdmin()).status, 204);
  EXPECT_EQ(post(answer_, R"({"id":2,"accept":0})", signedInAsAdmin()).status, 204);
  EXPECT_EQ(post(answer_, R"({"id":1,"accept":0})", signedInAsAdmin()).status, 400) << "answered already";
  EXPECT_EQ(offered(), (std::vector<std::string>{"Dishes", "Bins", "Walk the dog"}));
  // An empty queue is written as null and not as an empty list, so a reader of this reply has to
  // allow for that.
  EXPECT_EQ(get(suggestions_, "/getSuggestions", signedInAsAdmin()).body, "{\n    \"suggestions\": null\n}");
}

TEST_F(ManageActivitiesTest, TheAuditLogIsReadNewestFirstAPageAtATime) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(
        post(edit_, R"({"tid":2,"name":"Bins","points":)" + std::to_string(10 + i) + "}", signedInAsAdmin())
            .status,
        200);
  }
  testing::runSql(
      file(),
      "INSERT INTO audit_log (time, actor, action, subject) VALUES ('t', NULL, 'user.add', 'user 9')");
  const Answer first = get(audit_, "/getAuditLog?limit=2", signedInAsAdmin());
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("\"actorName\": \"tally-admin\""), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("\"next\": 5"), std::string::npos) << first.body;
  const Answer second = get(audit_, "/getAuditLog?limit=2&before=5", signedInAsAdmin());
  EXPECT_NE(second.body.find("\"id\": 4"), std::string::npos);
  EXPECT_NE(second.body.find("\"actorName\": \"tester\""), std::string::npos);
  const Answer last = get(audit_, "/getAuditLog?before=2", signedInAsAdmin());
  EXPECT_NE(last.body.find("\"next\": 0"), std::string::npos) << last.body;
  // Page sizes 0 and 201 are refused rather than brought into range, and so is %zz, a broken
  // percent escape.
  for (const char* bad : {"/getAuditLog?limit=0", "/getAuditLog?limit=201", "/getAuditLog?before=x",
                          "/getAuditLog?before=-1", "/getAuditLog?limit=%zz"}) {
    EXPECT_EQ(get(audit_, bad, signedInAsAdmin()).status, 400) << bad;
  }
}

}  // namespace
}  // namespace tally::api
