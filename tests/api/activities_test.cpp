/*
 * Runs the task list and the task insert against real SQLite files and compares the status and the
 * exact body bytes. A test first creates its table with runSql, since the fixture's file starts
 * without one, then calls the handlers through `get` and `add`. Tests that insert successfully
 * also read the table back with `stored`, because the echoed reply alone does not show what was
 * written.
 */
#include "api/manage/activities.hpp"

#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/table_fixture.hpp"
#include "support/test_support.hpp"

#include "store/connection.hpp"

#include <gtest/gtest.h>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

const std::string kActivities = testing::versionZeroTables();
// Hand-made: columns without NOT NULL, as an older file may have, for the rows
// that hold NULL.
constexpr const char* kLooseActivities =
    "CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT, points INTEGER);";

// The list handler is called directly, while the insert goes through the session step and so needs
// the admin's sign-in headers with each call.
class ActivitiesTest : public testing::TableTest {
 protected:
  Answer get() { return callApi(getTasks, db_, "GET"); }
  Answer add(const std::string& body) { return callApi(addTask_, db_, "POST", body, signedInAsAdmin()); }

  // Joins each row into one text, such as "1|Dishes|5", so that a single comparison covers ids,
  // values and row count. The ORDER BY keeps the result independent of scan order.
  std::vector<std::string> stored() {
    return textRows("SELECT id || '|' || name || '|' || points FROM activities ORDER BY id");
  }

  ApiHandler addTask_ =
      testing::throughSessionStep(sessions_, [](web::Context& c, store::Database& db) { addTask(c, db); });
};

// With no rows the list is JSON null, not an empty array.
TEST_F(ActivitiesTest, AnEmptyTableListsNull) {
  runSql(file(), kActivities);
  const Answer a = get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n    \"tasks\": null\n}");
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
}

TEST_F(ActivitiesTest, ListsEveryRowInTableOrder) {
  runSql(file(), std::string(kActivities) +
                     "INSERT INTO activities (name, points) VALUES ('Dishes', 5), ('<b>&', -2);");
  const Answer a = get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\n    \"tasks\": [\n"
            "        {\n            \"tid\": 1,\n            \"name\": \"Dishes\",\n            \"points\": "
            "5\n        },\n"
            "        {\n            \"tid\": 2,\n            \"name\": \"\\u003cb\\u003e\\u0026\",\n"
            "            \"points\": -2\n        }\n"
            "    ]\n}");
}

// The 404 body is a bare array, without the "tasks" wrapper of a 200. It holds the rows read
// before the bad one, or null when there were none. A wrong number of columns fails before any row
// is listed, so the readable values in row 1 do not appear.
TEST_F(ActivitiesTest, AnUnreadableRowAnswers404WithTheRowsBeforeIt) {
  struct Case {
    const char* name;
    std::string sql;
    std::string body;
  };
  const std::string one =
      "[\n    {\n        \"tid\": 1,\n        \"name\": \"a\",\n        \"points\": 1\n    }\n]";
  const Case cases[] = {
      {"NULL points in the second row",
       std::string(kLooseActivities) + "INSERT INTO activities VALUES (1, 'a', 1), (2, 'b', NULL);", one},
      {"NULL name in the first row",
       std::string(kLooseActivities) + "INSERT INTO activities VALUES (1, NULL, 1);", "null"},
      {"text in points",
       std::string(kActivities) + "INSERT INTO activities VALUES (1, 'a', 1), (2, 'b', 'many');", one},
      {"a fraction in points",
       std::string(kActivities) + "INSERT INTO activities VALUES (1, 'a', 1), (2, 'b', 2.5);", one},
      // Hand-made: the cases of other columns than the service's.
      {"an extra column",
       "CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT, points INTEGER, extra TEXT);"
       "INSERT INTO activities VALUES (1, 'a', 1, 'x');",
       "null"},
      {"a missing column",
       "CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO activities VALUES (1, 'a');",
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own per case: the handle keeps its connections open.
    const auto path = dir_ / (std::string(c.name) + ".db");
    runSql(path, c.sql);
    store::Database db(store::Options{path.string(), store::kBusyTimeoutMs, 4});
    const Answer a = callApi(getTasks, db, "GET");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, c.body);
  }
}

// A value counts as readable when it converts without loss: '7' lists as 7 and 3.0 as 3, whereas
// the 2.5 of the test above fails. A number in the name column lists as text.
TEST_F(ActivitiesTest, ValuesThatConvertAreRead) {
  runSql(file(), std::string(kActivities) + "INSERT INTO activities VALUES (1, 42, '7'), (2, 'b', 3.0);");
  const Answer a = get();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"name\": \"42\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"points\": 7"), std::string::npos);
  EXPECT_NE(a.body.find("\"points\": 3"), std::string::npos);
}

// There is no runSql here on purpose: the missing table is the case under test.
TEST_F(ActivitiesTest, AMissingTableOrFileIs500ForTheListAnd304ForTheInsert) {
  EXPECT_EQ(get().status, 500) << "no table";
  const Answer insert = add(R"({"name":"x","points":1})");
  EXPECT_EQ(insert.status, 304);
  EXPECT_EQ(insert.body, "");

  // The directory "missing" does not exist, so SQLite cannot create the file either. Constructing
  // the Database still succeeds, and the failure shows in each call's status.
  store::Database nowhere(store::Options{(dir_ / "missing/data.db").string(), store::kBusyTimeoutMs, 4});
  EXPECT_EQ(callApi(getTasks, nowhere, "GET").status, 500);
  EXPECT_EQ(callApi(addTask_, nowhere, "POST", R"({"name":"x"})", signedInAsAdmin()).status, 304);
}

TEST_F(ActivitiesTest, AddStoresNameAndPointsAndEchoesTheTaskAsSent) {
  runSql(file(), kActivities);
  struct Case {
    const char* body;
    const char* echo;
    const char* row;
  };
  // The cases share one table, so the ids in `row` run on from 1 to 5 and depend on the order
  // here. The sent tid 99 is echoed but not stored: that row gets id 2. Absent fields become 0 or
  // empty, as they do for a null body, keys match in any letter case, and text after the object is
  // ignored.
  const Case cases[] = {
      {R"({"name":"Dishes","points":5})",
       "{\n    \"tid\": 0,\n    \"name\": \"Dishes\",\n    \"points\": 5\n}", "1|Dishes|5"},
      {R"({"tid":99,"name":"Bins","points":3})",
       "{\n    \"tid\": 99,\n    \"name\": \"Bins\",\n    \"points\": 3\n}", "2|Bins|3"},
      {R"({"name":"Only a name"})",
       "{\n    \"tid\": 0,\n    \"name\": \"Only a name\",\n    \"points\": 0\n}", "3|Only a name|0"},
      {"null", "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}", "4||0"},
      {R"({"NAME":"Loud","Points":-1} trailing)",
       "{\n    \"tid\": 0,\n    \"name\": \"Loud\",\n    \"points\": -1\n}", "5|Loud|-1"},
  };
  std::vector<std::string> expectedRows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = add(c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.echo);
    expectedRows.push_back(c.row);
  }
  EXPECT_EQ(stored(), expectedRows);
}

TEST_F(ActivitiesTest, ABodyThatDoesNotDecodeIs400WithTheEchoAndStoresNothing) {
  runSql(file(), kActivities);
  struct Case {
    const char* body;
    const char* echo;
  };
  // The echo shows how far decoding got. A points value of the wrong type still leaves the name
  // "x", while a body cut short leaves even the name empty. 5.0 is refused although it equals a
  // whole number.
  const Case cases[] = {
      {R"({"name":"x","points":"5"})", "{\n    \"tid\": 0,\n    \"name\": \"x\",\n    \"points\": 0\n}"},
      {R"({"name":"x","points":5.0})", "{\n    \"tid\": 0,\n    \"name\": \"x\",\n    \"points\": 0\n}"},
      {"", "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}"},
      {"[1,2]", "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}"},
      {R"({"name":"x",)", "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = add(c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.echo);
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(ActivitiesTest, PointsBeyondAMillionEitherWayAre400WithTheEcho) {
  runSql(file(), kActivities);
  struct Case {
    const char* points;
    int status;
  };
  // The limit is inclusive: 1000000 is stored and 1000001 is not. The 64-bit extremes come back
  // digit for digit in the echo, so they are refused for their range after decoding well.
  const Case cases[] = {
      {"1000000", 200},
      {"-1000000", 200},
      {"1000001", 400},
      {"-1000001", 400},
      {"9223372036854775807", 400},
      {"-9223372036854775808", 400},
  };
  std::vector<std::string> expectedRows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    const Answer a = add(std::string(R"({"name":"Big","points":)") + c.points + "}");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body,
              std::string("{\n    \"tid\": 0,\n    \"name\": \"Big\",\n    \"points\": ") + c.points + "\n}");
    // Refused inserts use up no id, so the next expected id is one more than the rows accepted so
    // far: "1|Big|1000000", then "2|Big|-1000000".
    if (c.status == 200) expectedRows.push_back(std::to_string(expectedRows.size() + 1) + "|Big|" + c.points);
  }
  EXPECT_EQ(stored(), expectedRows);
}

TEST_F(ActivitiesTest, AnInsertLockedOutPastTheBusyTimeoutIs304) {
  runSql(file(), kActivities);
  // A timeout of 100 ms keeps the test short, as the insert has to wait it out in full.
  store::Database impatient(store::Options{file().string(), 100, 4});
  store::Connection holder(file().string(), store::kBusyTimeoutMs);
  // The lock is held by this same thread until the COMMIT below, so the first insert cannot get
  // through however long it waits. The second uses the same Database, showing that a timed-out
  // insert leaves it usable.
  holder.exec("BEGIN EXCLUSIVE;");
  EXPECT_EQ(callApi(addTask_, impatient, "POST", R"({"name":"x"})", signedInAsAdmin()).status, 304);
  holder.exec("COMMIT;");
  EXPECT_EQ(callApi(addTask_, impatient, "POST", R"({"name":"x"})", signedInAsAdmin()).status, 200);
}

}  // namespace
}  // namespace tally::api
