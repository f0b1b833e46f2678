#include "api/history.hpp"

#include "support/api_call.hpp"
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

constexpr const char* kHistory = "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);";

class HistoryTest : public testing::TableTest {
 protected:
  Answer get() { return callApi(getHistory, db_, "GET"); }
  Answer complete(const std::string& body) { return callApi(completeTask_, db_, "POST", body, signedIn()); }

  std::vector<std::string> stored() {
    return textRows("SELECT uid || '|' || taskid || '|' || time || '|' || pointsGained FROM history");
  }

  ApiHandler completeTask_ = [this](web::Context& c, store::Database& db) {
    completeTask(c, db, sessions_);
  };
};

TEST_F(HistoryTest, ListsEveryCompletionOrNullForNone) {
  runSql(file(), kHistory);
  EXPECT_EQ(get().body, "{\n    \"history\": null\n}");
  runSql(file(), "INSERT INTO history VALUES (1, 2, '2026-12-20T10:00:00Z', 5);");
  const Answer a = get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\n    \"history\": [\n        {\n            \"uid\": 1,\n            \"tid\": 2,\n"
            "            \"time\": \"2026-12-20T10:00:00Z\",\n            \"pointsGained\": 5\n        }\n    ]\n}");
}

TEST_F(HistoryTest, AnUnreadableRowAnswers404WithTheRowsBeforeIt) {
  struct Case {
    const char* name;
    std::string sql;
    const char* body;
  };
  const char* one =
      "[\n    {\n        \"uid\": 1,\n        \"tid\": 1,\n        \"time\": \"t\",\n        \"pointsGained\": 1\n    }\n]";
  const Case cases[] = {
      {"NULL time in the second row", std::string(kHistory) + "INSERT INTO history VALUES (1,1,'t',1), (2,2,NULL,2);",
       one},
      {"text in uid", std::string(kHistory) + "INSERT INTO history VALUES (1,1,'t',1), ('me',2,'t',2);", one},
      {"a key column of its own",
       "CREATE TABLE history (id INTEGER PRIMARY KEY, uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);"
       "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (1,1,'t',1);",
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own per case: the handle keeps its connections open.
    const auto path = dir_ / (std::string(c.name) + ".db");
    runSql(path, c.sql);
    store::Database db(store::Options{path.string(), 5000, 4});
    const Answer a = callApi(getHistory, db, "GET");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(HistoryTest, InsertsStillWorkWhenTheTableHasAKeyColumn) {
  runSql(file(),
         "CREATE TABLE history (id INTEGER PRIMARY KEY, uid INTEGER, taskid INTEGER, time TEXT, pointsGained "
         "INTEGER);");
  EXPECT_EQ(complete(R"({"uid":1,"tid":2,"time":"t","pointsGained":5})").status, 200);
  EXPECT_EQ(get().status, 404);
}

TEST_F(HistoryTest, CompletionsAreStoredAsSentAndEchoed) {
  runSql(file(), kHistory);
  const Answer full = complete(R"({"uid":1,"tid":2,"time":"2026-12-20T10:00:00Z","pointsGained":5})");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body,
            "{\n    \"uid\": 1,\n    \"tid\": 2,\n    \"time\": \"2026-12-20T10:00:00Z\",\n    \"pointsGained\": 5\n}");
  EXPECT_EQ(complete(R"({"uid":1,"tid":2})").status, 200);
  EXPECT_EQ(complete(R"({"uid":1,"tid":2})").status, 200);
  EXPECT_EQ(stored(), (std::vector<std::string>{"1|2|2026-12-20T10:00:00Z|5", "1|2||0", "1|2||0"}));
}

TEST_F(HistoryTest, FailuresAnswerInPlace) {
  EXPECT_EQ(get().status, 500) << "no table";
  EXPECT_EQ(complete(R"({"uid":1})").status, 304) << "no table";
  runSql(file(), kHistory);
  const Answer bad = complete(R"({"uid":1,"tid":"two","time":"t"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\n    \"uid\": 1,\n    \"tid\": 0,\n    \"time\": \"t\",\n    \"pointsGained\": 0\n}");
  EXPECT_TRUE(stored().empty());
}

TEST_F(HistoryTest, AFailureWhileSteppingIsRaisedNotPassedOffAsTheWholeList) {
  // An integer overflow in sum() fails the step of the second row, after one
  // good row; a view keeps the handler's "SELECT * FROM history".
  runSql(file(),
         "CREATE TABLE source (n INTEGER);"
         "INSERT INTO source VALUES (1), (9223372036854775807);"
         "CREATE VIEW history AS SELECT 1 AS uid, 1 AS taskid, 't' AS time, "
         "(SELECT sum(n) FROM source s WHERE s.rowid <= o.rowid) AS pointsGained FROM source o;");
  const Answer a = get();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
}

TEST_F(HistoryTest, AnInsertLockedOutPastTheBusyTimeoutIs304) {
  runSql(file(), kHistory);
  store::Database impatient(store::Options{file().string(), 100, 4});
  store::Connection holder(file().string(), 5000);
  holder.exec("BEGIN EXCLUSIVE;");
  EXPECT_EQ(callApi(completeTask_, impatient, "POST", R"({"uid":1,"tid":1})", signedIn()).status, 304);
  holder.exec("COMMIT;");
  EXPECT_EQ(callApi(completeTask_, impatient, "POST", R"({"uid":1,"tid":1})", signedIn()).status, 200);
}

}  // namespace
}  // namespace tally::api
