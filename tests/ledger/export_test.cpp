/*
 * Tests the export of users, activities and history from the single cell up to the route's reply.
 * The first tests call the helpers for CSV cells, fallback names and query parsing directly. The
 * ExportRoute tests then fill a database file, send requests with a session cookie through the
 * session step to api::exportData, and compare status, headers and body. One of them also renders
 * the export in a single piece with readExport and renderExport and holds the batched reply
 * against it.
 */
#include "ledger/export.hpp"
#include "api/ops/export_route.hpp"

#include "store/schema.hpp"
#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::ledger {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

// A text that starts with =, +, -, @, tab or carriage return gets an apostrophe in front, and
// quoting is decided apart from that. So "\tTab" gets the apostrophe alone, while "\rcr" also
// needs quotes for its carriage return. In "a=b" the sign is not at the start, and the cell stays
// as it is.
TEST(ExportCsv, MakesFormulasHarmlessAndQuotesAsRfc4180Asks) {
  const struct {
    std::string text;
    std::string cell;
  } cases[] = {
      {"Dishes", "Dishes"},
      {"", ""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},
      {"\rcr", "\"'\rcr\""},
      {"a=b", "a=b"},
      {"Tidy, then rest", "\"Tidy, then rest\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"'quoted", "'quoted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ledger::csvText(c.text), c.cell);
  }
}

// The arguments of activityNameOr are the name found, if any, the task id and the points. For task
// id 0 the sign of the points decides: 5 and 0 give "Bonus", -5 gives "Penalty". Other ids without
// a name are named by their number.
TEST(ExportNames, NameRowsWhoseUserOrActivityIsGone) {
  EXPECT_EQ(ledger::userNameOr(std::string("ann"), 1), "ann");
  EXPECT_EQ(ledger::userNameOr(std::nullopt, 7), "removed user 7");
  EXPECT_EQ(ledger::activityNameOr(std::string("Dishes"), 3, 5), "Dishes");
  EXPECT_EQ(ledger::activityNameOr(std::nullopt, 9, 5), "removed activity 9");
  EXPECT_EQ(ledger::activityNameOr(std::nullopt, 0, 5), "Bonus");
  EXPECT_EQ(ledger::activityNameOr(std::nullopt, 0, 0), "Bonus");
  EXPECT_EQ(ledger::activityNameOr(std::nullopt, 0, -5), "Penalty");
  // An activity row with id 0 (hand-made) does not hide what taskid 0 means.
  EXPECT_EQ(ledger::activityNameOr(std::string("Zero"), 0, -5), "Penalty");
}

TEST(ExportQuery, ReadsFormatPartAndTheHistoryBounds) {
  // Without parameters the export is the history as CSV. A malformed escape refuses the query only
  // in a parameter that is read: "what=%" fails, "x=%zz" does not matter. Names are decoded before
  // they are compared, so "%66ormat" is "format". In the time with an offset, %2B is the plus
  // sign, and 08:00+01:00 becomes 07:00 UTC.
  const struct {
    std::string query;
    bool ok;
    ledger::ExportFormat format;
    ledger::ExportPart part;
    std::string from;
  } cases[] = {
      {"", true, ledger::ExportFormat::csv, ledger::ExportPart::history, ""},
      {"format=json", true, ledger::ExportFormat::json, ledger::ExportPart::history, ""},
      {"format=csv&what=users", true, ledger::ExportFormat::csv, ledger::ExportPart::users, ""},
      {"what=activities&from=2026-12-14", true, ledger::ExportFormat::csv, ledger::ExportPart::activities,
       "2026-12-14T00:00:00.000Z"},
      {"from=2026-12-14T08:00%2B01:00&cache=1", true, ledger::ExportFormat::csv, ledger::ExportPart::history,
       "2026-12-14T07:00:00.000Z"},
      {"format=xml", false, {}, {}, ""},
      {"format=json&format=csv", false, {}, {}, ""},
      {"format=", false, {}, {}, ""},
      {"what=passwords", false, {}, {}, ""},
      {"from=yesterday", false, {}, {}, ""},
      {"to=2026-13-01", false, {}, {}, ""},
      {"uid=x", false, {}, {}, ""},
      {"format=%zz", false, {}, {}, ""},
      {"%66ormat=json", true, ledger::ExportFormat::json, ledger::ExportPart::history, ""},
      {"x=%zz&format=json&_=%", true, ledger::ExportFormat::json, ledger::ExportPart::history, ""},
      {"what=%", false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto request = api::parseExportRequest(c.query);
    // This has to be an ASSERT: the lines after it read through the optional, which must hold a
    // value by then. Refused queries leave the loop early, so the {} in their format and part are
    // never compared.
    ASSERT_EQ(request.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(request->format, c.format);
    EXPECT_EQ(request->part, c.part);
    EXPECT_EQ(request->filter.from.value_or(""), c.from);
  }
}

// A database at the newest schema with rows that test the names: a removed
// user, a removed activity, a bonus and a penalty, a formula for a name.
class ExportRoute : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so db_ exists before the file has its tables. User 9
  // and activity 7 appear in the history without a row of their own, and the two rows with task id
  // 0 have 20 and -3 points, which gives one bonus and one penalty.
  void SetUp() override {
    runSql(dir_ / "data.db",
           std::string(store::baseSchema()) +
               "INSERT INTO users VALUES ('ann', 'secret-ann', 1, 'admin');"
               "INSERT INTO users VALUES ('=HYPERLINK(\"http://evil\")', 'secret-bo', 2, 'member');"
               "INSERT INTO activities VALUES (1, 'Dishes, then floor', 5);"
               "INSERT INTO history VALUES (2, 1, '2026-12-01T10:00:00.000Z', 5);"
               "INSERT INTO history VALUES (9, 1, '2026-12-02T10:00:00.000Z', 5);"
               "INSERT INTO history VALUES (1, 0, '2026-12-03T10:00:00.000Z', 20);"
               "INSERT INTO history VALUES (2, 0, '2026-12-04T10:00:00.000Z', -3);"
               "INSERT INTO history VALUES (1, 7, '2026-12-05T10:00:00.000Z', 4);");
  }

  // An empty cookie sends no Cookie header at all, which is the case of a caller without a
  // session. The batch size is left to the default of exportData.
  Answer get(const std::string& query, const std::string& cookie) {
    std::vector<http::Header> headers;
    if (!cookie.empty()) headers.push_back({"Cookie", cookie});
    return callApi(testing::throughSessionStep(
                       sessions_, [](web::Context& c, store::Database& db) { api::exportData(c, db); }),
                   db_, "GET", "", std::move(headers), "/export?" + query);
  }

  // The order of these members matters: db_ takes its path from dir_, and admin_ and member_ call
  // sessions_.start while they are initialized, so dir_ and sessions_ must be declared before
  // their users.
  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), 5000, 4}};
  auth::Sessions sessions_;
  std::string admin_ = "tally_session=" + sessions_.start(auth::SessionUser{1, "ann", "admin"});
  // Sessions are started directly from a uid, name and role, without a login, so the name "bo"
  // need not match the row of user 2.
  std::string member_ = "tally_session=" + sessions_.start(auth::SessionUser{2, "bo", "member"});
};

// Made and sent in batches, the history's export is byte for byte the one
// built whole, as CSV and as JSON, whole or filtered, for every batch size.
TEST_F(ExportRoute, InBatchesIsTheExportBuiltWhole) {
  // The history has five rows and uid=5 matches none of them, so an export without history rows
  // goes through the batches too.
  for (const char* query : {"", "format=json", "uid=2", "format=json&uid=1&from=2026-12-02", "uid=5"}) {
    const auto request = api::parseExportRequest(query);
    ASSERT_TRUE(request) << query;
    const std::string whole = ledger::renderExport(ledger::readExport(db_, *request), *request);
    // For the unfiltered five rows these sizes mean one row at a time, a last batch that is not
    // full, a batch that fits exactly, and one larger than the whole.
    for (const std::size_t batch : {1u, 2u, 5u, 1000u}) {
      SCOPED_TRACE(std::string(query) + ", batches of " + std::to_string(batch));
      const Answer a = callApi(
          testing::throughSessionStep(
              sessions_, [batch](web::Context& c, store::Database& db) { api::exportData(c, db, batch); }),
          db_, "GET", "", {{"Cookie", admin_}}, std::string("/export?") + query);
      EXPECT_EQ(a.status, 200);
      std::string body = a.body;
      // The text may lie in the body, in the stream, or begin in one and go on in the other.
      // Taking the body first and then the pieces until next() returns false joins them in the
      // order sent.
      if (a.response.stream) {
        std::string piece;
        while (a.response.stream->next(piece)) body += piece;
      }
      EXPECT_EQ(body, whole);
    }
  }
}

TEST_F(ExportRoute, IsForAdminsOnlyAndRefusesMalformedParameters) {
  // The caller is checked before the parameters: "format=xml" is 403 for a member and becomes 400
  // only for an admin. Without a cookie the answer is 401.
  const struct {
    std::string query;
    std::string cookie;
    int status;
  } cases[] = {
      {"", "", 401},
      {"format=json", "", 401},
      {"", member_, 403},
      {"format=json", member_, 403},
      {"format=xml", member_, 403},
      {"format=xml", admin_, 400},
      {"from=soon", admin_, 400},
      {"what=users&what=history", admin_, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.cookie);
    const Answer a = get(c.query, c.cookie);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "");
    // A refusal must not carry the header that would make a browser save the reply as a file.
    EXPECT_EQ(a.response.header("Content-Disposition"), "");
  }
}

TEST_F(ExportRoute, GivesTheHistoryAsCsvWithNamesResolvedAndFormulasDefused) {
  const Answer a = get("", admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "text/csv; charset=utf-8");
  const std::string disposition(a.response.header("Content-Disposition"));
  // Only the start and the end of the file name are compared; what stands between them is left
  // open.
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"tally-history-20")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".csv\"")) << disposition;
  // User 2's name needs both treatments, the apostrophe for its "=" and doubled quotes inside a
  // quoted cell. The penalty's -3 keeps its plain form, since the apostrophe is for text and not
  // for numbers.
  EXPECT_EQ(a.body,
            "uid,user,tid,activity,time,pointsGained\r\n"
            "2,\"'=HYPERLINK(\"\"http://evil\"\")\",1,\"Dishes, then floor\",2026-12-01T10:00:00.000Z,5\r\n"
            "9,removed user 9,1,\"Dishes, then floor\",2026-12-02T10:00:00.000Z,5\r\n"
            "1,ann,0,Bonus,2026-12-03T10:00:00.000Z,20\r\n"
            "2,\"'=HYPERLINK(\"\"http://evil\"\")\",0,Penalty,2026-12-04T10:00:00.000Z,-3\r\n"
            "1,ann,7,removed activity 7,2026-12-05T10:00:00.000Z,4\r\n");
}

TEST_F(ExportRoute, GivesUsersWithoutPasswordsAndActivitiesAsCsv) {
  const Answer users = get("what=users", admin_);
  ASSERT_EQ(users.status, 200);
  EXPECT_EQ(users.body, "uid,name,role\r\n1,ann,admin\r\n2,\"'=HYPERLINK(\"\"http://evil\"\")\",member\r\n");
  // Both seeded passwords start with "secret", so this one search covers the two of them.
  EXPECT_EQ(users.body.find("secret"), std::string::npos);
  const Answer activities = get("what=activities", admin_);
  ASSERT_EQ(activities.status, 200);
  EXPECT_EQ(activities.body, "tid,name,points\r\n1,\"Dishes, then floor\",5\r\n");
}

// The bounds narrow the history alone; users and tasks are listed in full. From 2026-12-03 up to
// 2026-12-05 leaves the rows of the 3rd and the 4th, because a bare date means midnight and the
// row of the 5th is at 10:00. Names come without the apostrophe that CSV adds.
TEST_F(ExportRoute, GivesJsonInTheRoutesOwnFormWithinTheBounds) {
  const Answer a = get("format=json&from=2026-12-03&to=2026-12-05", admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(std::string(a.response.header("Content-Disposition")).ends_with(".json\""));
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
  // The raw string needs a delimiter of its own: the formula's name contains a closing parenthesis
  // followed by a quote, which would end a plain R"(...)" there.
  EXPECT_EQ(a.body, R"json({
    "users": [
        {
            "uid": 1,
            "name": "ann",
            "role": "admin"
        },
        {
            "uid": 2,
            "name": "=HYPERLINK(\"http://evil\")",
            "role": "member"
        }
    ],
    "tasks": [
        {
            "tid": 1,
            "name": "Dishes, then floor",
            "points": 5
        }
    ],
    "history": [
        {
            "uid": 1,
            "tid": 0,
            "time": "2026-12-03T10:00:00.000Z",
            "pointsGained": 20,
            "userName": "ann",
            "activityName": "Bonus"
        },
        {
            "uid": 2,
            "tid": 0,
            "time": "2026-12-04T10:00:00.000Z",
            "pointsGained": -3,
            "userName": "=HYPERLINK(\"http://evil\")",
            "activityName": "Penalty"
        }
    ]
}
)json");
}

// Uses a second database with the schema but no rows. The sessions are still those of the fixture,
// so admin_ is accepted here as well.
TEST_F(ExportRoute, AnEmptyDatabaseGivesAHeaderRowAndNullLists) {
  TempDir other;
  runSql(other / "data.db", std::string(store::baseSchema()));
  store::Database empty{store::Options{(other / "data.db").string(), 5000, 1}};
  const auto call = [&](const std::string& query) {
    return callApi(testing::throughSessionStep(
                       sessions_, [](web::Context& c, store::Database& db) { api::exportData(c, db); }),
                   empty, "GET", "", {{"Cookie", admin_}}, "/export?" + query);
  };
  EXPECT_EQ(call("").body, "uid,user,tid,activity,time,pointsGained\r\n");
  EXPECT_EQ(call("format=json").body,
            "{\n    \"users\": null,\n    \"tasks\": null,\n    \"history\": null\n}\n");
}

TEST_F(ExportRoute, ARowThatCannotBeReadFailsTheWholeExport) {
  // SQLite stores text that does not convert to a number as it is, so the insert succeeds and the
  // failure comes when the export reads the row.
  runSql(dir_ / "data.db", "INSERT INTO history VALUES (1, 1, 'x', 'not a number');");
  const Answer a = get("", admin_);
  EXPECT_EQ(a.status, 500);
  // With neither status 200 nor a file name, a caller cannot take a partial export for a complete
  // one.
  EXPECT_EQ(a.response.header("Content-Disposition"), "");
}

}  // namespace
}  // namespace tally::ledger
