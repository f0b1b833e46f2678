/*
 * Exercises the store against real database files, from prepared statements and queries down to a
 * single SQLite connection. Tests on a Database read results through a Rows cursor or a one-row
 * Row, and many then look at the pool's idle count, which is 0 while a statement or cursor holds
 * the one connection in use and 1 once it is back. Failures are compared by exact text, and in
 * places by kind and SQLite code as well. Later groups cover files that cannot be opened, the
 * statement cache of one Connection, and waits on a file that another connection has locked.
 */
#include "support/store_fixture.hpp"

#include "store/connection.hpp"
#include "store/store_metrics.hpp"

#include "base/waiting.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tally::store {
namespace {

using testing::caught;
using testing::codeOf;
using testing::errorOf;
using testing::StoreTest;

class DatabaseTest : public StoreTest {
 protected:
  // Hand-made: a table of the store's own test, not the service's columns.
  void SetUp() override { sql("CREATE TABLE activities(name text, points integer);"); }

  void addActivity(const std::string& name, std::int64_t points) {
    Statement insert = db_.prepare("INSERT INTO activities VALUES(?, ?)");
    insert.execute({name, points});
    insert.close();
  }
};

TEST_F(DatabaseTest, OnePreparedStatementServesManyExecutes) {
  Statement insert = db_.prepare("INSERT INTO activities VALUES(?, ?)");
  for (int i = 0; i < 100; ++i) {
    const std::string name = "activity " + std::to_string(i);  // dies after each call
    insert.execute({name, std::int64_t{i}});
  }
  insert.close();

  Rows rows = db_.query("SELECT name, points FROM activities ORDER BY points");
  // Serves as row number and expected value at once, since points were inserted as 0 to 99 and the
  // query sorts by them.
  int expected = 0;
  while (rows.next()) {
    std::string name;
    std::int64_t points = -1;
    rows.scan(name, points);
    EXPECT_EQ(name, "activity " + std::to_string(expected));
    EXPECT_EQ(points, expected);
    ++expected;
  }
  EXPECT_EQ(rows.error(), nullptr);
  EXPECT_EQ(expected, 100);
  // A second idle connection here would mean that one of the 100 executes, or the query, had found
  // the first still taken.
  EXPECT_EQ(db_.pool().idleCount(), 1u) << "sequential use needs one connection";
}

TEST_F(DatabaseTest, StatementKeepsItsConnectionUntilFirstUseOrClose) {
  Statement insert = db_.prepare("INSERT INTO activities VALUES(?, ?)");
  // Preparing needs a connection to compile the text, and the statement keeps it for the first
  // use; execute then gives it back, and the second execute borrows and returns one again.
  EXPECT_EQ(db_.pool().idleCount(), 0u);
  insert.execute({"run", 5});
  EXPECT_EQ(db_.pool().idleCount(), 1u);
  insert.execute({"swim", 7});
  EXPECT_EQ(db_.pool().idleCount(), 1u);

  Statement unused = db_.prepare("SELECT * FROM activities");
  EXPECT_EQ(db_.pool().idleCount(), 0u);
  unused.close();
  // Closing twice must not hand the connection back twice, which would show as an idle count of 2
  // below.
  unused.close();
  EXPECT_EQ(db_.pool().idleCount(), 1u);
  EXPECT_EQ(errorOf([&] { unused.execute({}); }), "sql: statement is closed");
  EXPECT_EQ(count("activities"), 2);
}

TEST_F(DatabaseTest, TextArgumentsStayTextEvenWhenEmpty) {
  Statement insert = db_.prepare("INSERT INTO activities VALUES(?, ?)");
  insert.execute({"", 1});
  // A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL.
  // The result "text,text" shows that the store keeps such an argument a text.
  insert.execute({std::string_view(), 2});
  std::string types;
  db_.prepare("SELECT group_concat(typeof(name)) FROM activities").queryOne({}).scan(types);
  EXPECT_EQ(types, "text,text");
}

TEST_F(DatabaseTest, ExecuteFailureCarriesSqliteMessageAndPrimaryCode) {
  // Hand-made: a table of the store's own test, not the service's columns.
  sql("CREATE TABLE users(id integer primary key, name text not null);");
  Statement insert = db_.prepare("INSERT INTO users VALUES(?, ?)");
  insert.execute({1, "ada"});
  // Id 1 is taken by "ada", so both attempts with "bob" break the primary key; the first is
  // compared by message, the second by code.
  EXPECT_EQ(errorOf([&] { insert.execute({1, "bob"}); }), "UNIQUE constraint failed: users.id");
  EXPECT_EQ(codeOf([&] { insert.execute({1, "bob"}); }), SQLITE_CONSTRAINT);
  // The failure left the statement ready for the next use.
  insert.execute({2, "bob"});
  EXPECT_EQ(count("users"), 2);
}

TEST_F(DatabaseTest, ArgumentCountMustMatchThePlaceholders) {
  Statement insert = db_.prepare("INSERT INTO activities VALUES(?, ?)");
  // The store's own count check: the table has two placeholders to fill, and with one or three
  // arguments nothing may be inserted, as the final count of 0 shows.
  EXPECT_EQ(errorOf([&] { insert.execute({"run"}); }), "sql: expected 2 arguments, got 1");
  EXPECT_EQ(errorOf([&] { insert.execute({"run", 1, 2}); }), "sql: expected 2 arguments, got 3");
  EXPECT_EQ(count("activities"), 0);
}

TEST_F(DatabaseTest, BadSqlFailsAtPrepareAndQuery) {
  // Each text is tried through prepare and through query, which must fail with the same message
  // although only the first hands out a statement.
  const struct {
    const char* sql;
    const char* failure;
  } cases[] = {
      {"SELECT * FROM x", "no such table: x"},
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT nope FROM activities", "no such column: nope"},
      {"", "sql: empty statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(errorOf([&] { db_.prepare(c.sql); }), c.failure);
    EXPECT_EQ(errorOf([&] { db_.query(c.sql); }), c.failure);
  }
  EXPECT_EQ(codeOf([&] { db_.prepare("SELECT * FROM x"); }), SQLITE_ERROR);
  // Nine failures have gone before this. Had any kept its connection, a later one would have
  // needed another and the count would differ.
  EXPECT_EQ(db_.pool().idleCount(), 1u) << "a bad statement does not spoil the connection";
}

TEST_F(DatabaseTest, TableCreatedAfterAFailedPrepareIsFound) {
  EXPECT_EQ(errorOf([&] { db_.prepare("SELECT * FROM later"); }), "no such table: later");
  sql("CREATE TABLE later(n integer); INSERT INTO later VALUES(3);");
  std::int64_t n = 0;
  // The text that failed a moment ago must be compiled afresh, so a failed prepare may not be
  // remembered.
  db_.prepare("SELECT * FROM later").queryOne({}).scan(n);
  EXPECT_EQ(n, 3);
}

TEST_F(DatabaseTest, QueryOneScansTheFirstRowAndIgnoresTheRest) {
  addActivity("run", 5);
  addActivity("swim", 7);
  Statement select = db_.prepare("SELECT name, points FROM activities WHERE points >= ? ORDER BY points");

  std::string name;
  std::int64_t points = 0;
  select.queryOne({5}).scan(name, points);
  EXPECT_EQ(name, "run");
  EXPECT_EQ(points, 5);
  // The first call matched two rows and read one, so the statement has to start over with its new
  // argument. With 6 as the bound, "run" at 5 drops out and "swim" comes first.
  select.queryOne({6}).scan(name, points);
  EXPECT_EQ(name, "swim");
  EXPECT_EQ(points, 7);
  EXPECT_EQ(db_.pool().idleCount(), 1u);
}

TEST_F(DatabaseTest, QueryOneWithoutRowsFailsAtScan) {
  Statement select = db_.prepare("SELECT name, points FROM activities WHERE name = ?");
  std::string name = "unchanged";
  std::int64_t points = -1;
  // queryOne itself does not throw on an empty result. The Row carries the failure until scan, yet
  // holds no connection meanwhile, and the scan leaves its targets untouched.
  Row row = select.queryOne({"nobody"});
  EXPECT_EQ(db_.pool().idleCount(), 1u) << "an empty result gives its connection back at once";
  EXPECT_EQ(errorOf([&] { row.scan(name, points); }), "sql: no rows in result set");
  EXPECT_EQ(name, "unchanged");
}

TEST_F(DatabaseTest, QueryOneFailuresComeOutOfScan) {
  addActivity("run", 5);
  // With points at 5 the argument of abs is 5 - 5 - 9223372036854775807 - 1 =
  // -9223372036854775808, which has no positive 64-bit counterpart. Reading points makes the
  // failure depend on a row, so preparing the statement still succeeds.
  Statement select = db_.prepare("SELECT abs(points - 5 - 9223372036854775807 - 1) FROM activities");
  std::int64_t n = 0;
  EXPECT_EQ(errorOf([&] { select.queryOne({}).scan(n); }), "integer overflow");

  Statement closed = db_.prepare("SELECT 1");
  closed.close();
  EXPECT_EQ(errorOf([&] { closed.queryOne({}).scan(n); }), "sql: statement is closed");
  EXPECT_EQ(errorOf([&] { select.queryOne({7}).scan(n); }), "sql: expected 0 arguments, got 1");
}

TEST_F(DatabaseTest, RowKeepsBoundTextsAliveAfterTheCall) {
  Statement echo = db_.prepare("SELECT ?");
  // The temporary string dies at the end of this line, before scan runs, so the Row must not rely
  // on the caller's storage for the bound text.
  Row row = echo.queryOne({std::string("an argument that is gone by now")});
  std::string text;
  row.scan(text);
  EXPECT_EQ(text, "an argument that is gone by now");
}

TEST_F(DatabaseTest, RowIsReadOnce) {
  addActivity("run", 5);
  // The Statement is a temporary as well and is gone when scan runs, so the Row has to stand
  // without it.
  Row row = db_.prepare("SELECT points FROM activities").queryOne({});
  std::int64_t points = 0;
  row.scan(points);
  EXPECT_EQ(points, 5);
  EXPECT_EQ(db_.pool().idleCount(), 1u);
  // The first scan gave the connection back, so a second one has no row to read and must fail
  // rather than repeat the value.
  EXPECT_EQ(errorOf([&] { row.scan(points); }), "sql: the row has already been scanned");
}

TEST_F(DatabaseTest, TargetCountMustEqualColumnCount) {
  addActivity("run", 5);
  std::string name;
  std::int64_t points = 0;
  std::int64_t extra = 0;
  EXPECT_EQ(errorOf([&] { db_.prepare("SELECT * FROM activities").queryOne({}).scan(name); }),
            "sql: expected 2 destination arguments in Scan, not 1");
  Rows rows = db_.query("SELECT * FROM activities");
  ASSERT_TRUE(rows.next());
  // Too many targets fail just as too few do. The check runs on both reading paths, the one-row
  // Row above and the cursor here.
  EXPECT_EQ(errorOf([&] { rows.scan(name, points, extra); }),
            "sql: expected 2 destination arguments in Scan, not 3");
}

TEST_F(DatabaseTest, ScanFailureNamesTheColumnAndKeepsEarlierTargets) {
  // The first column converts and the second cannot, which shows the order of work: targets are
  // filled from left to right, so name already holds "run" when points fails and stays at -1.
  sql("INSERT INTO activities VALUES('run', NULL);");
  std::string name;
  std::int64_t points = -1;
  const char* expected =
      "sql: Scan error on column index 1, name \"points\": converting NULL to int is unsupported";

  EXPECT_EQ(errorOf([&] { db_.prepare("SELECT * FROM activities").queryOne({}).scan(name, points); }),
            expected);
  EXPECT_EQ(name, "run");
  EXPECT_EQ(points, -1);

  // Emptied so that the "run" checked below can only come from the cursor's scan and not from the
  // one before.
  name.clear();
  Rows rows = db_.query("SELECT * FROM activities");
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(errorOf([&] { rows.scan(name, points); }), expected);
  EXPECT_EQ(name, "run");
}

// What callers branch on: the kind, and for SQLite's failures the codes. The
// messages are pinned as well, since logs and replies show them.
TEST_F(DatabaseTest, EachFailureCarriesItsKindAndSqlitesExtendedCode) {
  // Hand-made: a table of the store's own test, not the service's columns.
  sql("CREATE TABLE users(name text, password text, uid integer primary key, role text not null);"
      "INSERT INTO users VALUES('ada', 'pw', 1, 'admin');"
      "INSERT INTO activities VALUES('run', NULL);");
  std::string text;
  std::int64_t n = 0;
  Statement insert = db_.prepare("INSERT INTO users VALUES(?, ?, ?, ?)");
  Statement closed = db_.prepare("SELECT 1");
  closed.close();
  using Kind = Error::Kind;
  // Errors raised by the store itself carry 0 for both codes. For SQLite's errors the primary code
  // is the low byte of the extended one: SQLITE_CONSTRAINT_PRIMARYKEY is 1555, that is 19 + 6 *
  // 256, and 19 is SQLITE_CONSTRAINT. A wrong number of targets counts as a conversion failure, a
  // wrong number of arguments as other.
  const struct {
    const char* name;
    std::function<void()> run;
    Kind kind;
    int code;
    int extendedCode;
    const char* message;
  } cases[] = {
      {"no row", [&] { db_.prepare("SELECT name FROM users WHERE uid = 9").queryOne({}).scan(text); },
       Kind::noRow, 0, 0, "sql: no rows in result set"},
      {"NULL into an int, one row",
       [&] { db_.prepare("SELECT points FROM activities").queryOne({}).scan(n); }, Kind::conversion, 0, 0,
       "sql: Scan error on column index 0, name \"points\": converting NULL to int is unsupported"},
      {"a password into an int, a cursor",
       [&] {
         Rows rows = db_.query("SELECT password FROM users");
         // Inside a lambda a fatal assertion leaves only the lambda; the missing error then stops
         // the test at the has_value check below.
         ASSERT_TRUE(rows.next());
         rows.scan(n);
       },
       Kind::conversion, 0, 0,
       "sql: Scan error on column index 0, name \"password\": converting text to int: invalid syntax"},
      {"too few targets", [&] { db_.prepare("SELECT name, uid FROM users").queryOne({}).scan(text); },
       Kind::conversion, 0, 0, "sql: expected 2 destination arguments in Scan, not 1"},
      {"a taken primary key",
       [&] {
         // Uses the same statement as the case with too many arguments further down, so this
         // failure must leave it usable.
         insert.execute({"bob", "pw", 1, "member"});
       },
       Kind::sqlite, SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: users.uid"},
      {"a NULL where none may be",
       [&] { db_.prepare("INSERT INTO users VALUES('bob', 'pw', 2, NULL)").execute({}); }, Kind::sqlite,
       SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: users.role"},
      {"a step that fails", [&] { db_.prepare("SELECT abs(-9223372036854775807 - 1)").queryOne({}).scan(n); },
       Kind::sqlite, SQLITE_ERROR, SQLITE_ERROR, "integer overflow"},
      {"no such table", [&] { db_.prepare("SELECT * FROM nowhere"); }, Kind::sqlite, SQLITE_ERROR,
       SQLITE_ERROR, "no such table: nowhere"},
      {"a closed statement", [&] { closed.execute({}); }, Kind::other, 0, 0, "sql: statement is closed"},
      {"a closed statement, one row", [&] { closed.queryOne({}).scan(n); }, Kind::other, 0, 0,
       "sql: statement is closed"},
      {"too many arguments",
       [&] {
         insert.execute({"bob", "pw", 2, "member", 5});
       },
       Kind::other, 0, 0, "sql: expected 4 arguments, got 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> failure = caught(c.run);
    // Fatal, since the checks below dereference the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), c.kind);
    EXPECT_EQ(failure->code(), c.code);
    EXPECT_EQ(failure->extendedCode(), c.extendedCode);
    EXPECT_STREQ(failure->what(), c.message);
  }
  // Only the row inserted by the setup remains: none of the failing inserts left anything behind.
  EXPECT_EQ(count("users"), 1);
}

TEST_F(DatabaseTest, RowsCloseThemselvesAtTheEnd) {
  addActivity("run", 5);
  addActivity("swim", 7);
  Rows rows = db_.query("SELECT points FROM activities");
  std::int64_t points = 0;
  // A new cursor stands before the first row, so scan has nothing to read until next has returned
  // true.
  EXPECT_EQ(errorOf([&] { rows.scan(points); }), "sql: Scan called without calling Next");
  EXPECT_EQ(db_.pool().idleCount(), 0u);

  int seen = 0;
  while (rows.next()) ++seen;
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(rows.error(), nullptr);
  EXPECT_EQ(db_.pool().idleCount(), 1u);
  // Calling next after the end stays false, and the close below adds nothing to the idle count:
  // the connection goes back once, when the end is reached.
  EXPECT_FALSE(rows.next());
  EXPECT_EQ(errorOf([&] { rows.scan(points); }), "sql: Rows are closed");
  rows.close();
  EXPECT_EQ(db_.pool().idleCount(), 1u);
}

TEST_F(DatabaseTest, RowsCloseThemselvesOnAStepError) {
  for (int i = 1; i <= 5; ++i) addActivity("a" + std::to_string(i), i);
  // Only the third row overflows; without a sort SQLite computes each row
  // as it steps, so the first two arrive before the failure.
  Rows rows = db_.query(
      "SELECT CASE WHEN points < 3 THEN points ELSE abs(points - 3 - 9223372036854775807 - 1) END "
      "FROM activities");
  std::vector<std::int64_t> seen;
  // next returns false at the end and on a failure alike, so a caller has to look at error() after
  // the loop to tell them apart. Here the third row asks for abs(3 - 3 - 9223372036854775807 - 1),
  // which overflows after 1 and 2 were delivered.
  while (rows.next()) {
    std::int64_t n = 0;
    rows.scan(n);
    seen.push_back(n);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  ASSERT_NE(rows.error(), nullptr);
  EXPECT_STREQ(rows.error()->what(), "integer overflow");
  EXPECT_EQ(rows.error()->code(), SQLITE_ERROR);
  EXPECT_EQ(db_.pool().idleCount(), 1u);

  // The connection is fine for the next query.
  EXPECT_EQ(count("activities"), 5);
}

TEST_F(DatabaseTest, ClosingRowsEarlyGivesTheConnectionBack) {
  addActivity("run", 5);
  addActivity("swim", 7);
  {
    Rows rows = db_.query("SELECT * FROM activities");
    ASSERT_TRUE(rows.next());
    // Moving hands over the open cursor: the source acts as finished while the connection stays
    // out, held by the new owner. When both leave the block it must come back once.
    Rows moved = std::move(rows);
    EXPECT_FALSE(rows.next());
    EXPECT_EQ(db_.pool().idleCount(), 0u);
  }
  EXPECT_EQ(db_.pool().idleCount(), 1u);
  // The statement was reset: the same query starts from the first row again.
  Rows again = db_.query("SELECT * FROM activities");
  // Starts at 0 and must reach 2. A statement left where the early close stopped it, after one
  // row, would deliver only the second.
  int seen = 0;
  while (again.next()) ++seen;
  EXPECT_EQ(seen, 2);
}

TEST_F(DatabaseTest, ConnectionsKeepSqliteDefaults) {
  std::int64_t foreignKeys = -1;
  std::string journalMode;
  std::int64_t synchronous = -1;
  db_.prepare("PRAGMA foreign_keys").queryOne({}).scan(foreignKeys);
  db_.prepare("PRAGMA journal_mode").queryOne({}).scan(journalMode);
  db_.prepare("PRAGMA synchronous").queryOne({}).scan(synchronous);
  EXPECT_EQ(foreignKeys, 0);
  EXPECT_EQ(journalMode, "delete");
  // In SQLite's numbering 2 is FULL. A change of these settings would alter how much survives a
  // power loss, or whether foreign keys are enforced, so the test pins them.
  EXPECT_EQ(synchronous, 2);
}

// Starts from an empty directory and no Database, so that each test can arrange a path that does
// not open.
class OpenFailureTest : public ::testing::Test {
 protected:
  tally::testing::TempDir dir_;
};

TEST_F(OpenFailureTest, MissingDirectoryFailsEachTimeUntilItExists) {
  const std::filesystem::path path = dir_ / "database" / "data.db";
  // Building the Database succeeds although the directory is missing; the file is opened at the
  // first use, and a failed open is tried again at the next.
  Database db(Options{.path = path.string()});
  EXPECT_EQ(errorOf([&] { db.prepare("SELECT * FROM activities"); }), "unable to open database file");
  EXPECT_EQ(codeOf([&] { db.query("SELECT * FROM activities"); }), SQLITE_CANTOPEN);
  EXPECT_EQ(caught([&] { db.query("SELECT * FROM activities"); })->kind(), Error::Kind::sqlite);
  EXPECT_EQ(db.pool().idleCount(), 0u);

  // The directory alone: the file comes into being, empty.
  std::filesystem::create_directories(path.parent_path());
  // SQLite creates a missing file but not a missing directory. Now that the directory is there the
  // open succeeds, and the failure comes from the SQL instead.
  EXPECT_EQ(errorOf([&] { db.prepare("SELECT * FROM activities"); }), "no such table: activities");
  EXPECT_TRUE(std::filesystem::exists(path));

  // Hand-made: a table of the store's own test, not the service's columns.
  tally::testing::runSql(path, "CREATE TABLE activities(name text, points integer);");
  Statement insert = db.prepare("INSERT INTO activities VALUES(?, ?)");
  insert.execute({"run", 5});
  std::int64_t n = 0;
  db.prepare("SELECT count(*) FROM activities").queryOne({}).scan(n);
  EXPECT_EQ(n, 1);
}

TEST_F(OpenFailureTest, ConnectionThatFoundNoDatabaseIsNotKept) {
  const std::filesystem::path path = dir_ / "data.db";
  // A block of 4096 'x' bytes lacks the header SQLite expects. The failure is that of reading the
  // file, not of opening it, so the connection exists and has to be dropped.
  tally::testing::writeFile(path, std::string(4096, 'x'));
  Database db(Options{.path = path.string()});
  EXPECT_EQ(errorOf([&] { db.prepare("SELECT * FROM activities"); }), "file is not a database");
  EXPECT_EQ(codeOf([&] { db.query("SELECT * FROM activities"); }), SQLITE_NOTADB);
  EXPECT_EQ(db.pool().idleCount(), 0u);

  // A kept connection would still read the replaced file.
  std::filesystem::remove(path);
  // Hand-made: a table of the store's own test, not the service's columns.
  tally::testing::runSql(path, "CREATE TABLE activities(name text, points integer);");
  std::int64_t n = -1;
  db.prepare("SELECT count(*) FROM activities").queryOne({}).scan(n);
  EXPECT_EQ(n, 0);
}

class ConnectionTest : public ::testing::Test {
 protected:
  tally::testing::TempDir dir_;
  // Must stay below dir_, whose path its initializer reads. Members are destroyed in reverse, so
  // the connection closes before the directory object goes.
  Connection connection_{(dir_ / "data.db").string(), kBusyTimeoutMs};
};

TEST_F(ConnectionTest, StatementIsPreparedOnceAndHandedOutReset) {
  sqlite3_stmt* first = connection_.statement("SELECT ? UNION ALL SELECT 2");
  // Placeholders count from 1 in SQLite, result columns from 0.
  ASSERT_EQ(sqlite3_bind_int64(first, 1, 41), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(first, 0), 41);

  // The first run stopped after one of two rows. Resetting a statement in SQLite rewinds it but
  // keeps its bindings, so these have to be cleared as a step of their own; otherwise 41 would
  // come back here instead of NULL.
  sqlite3_stmt* again = connection_.statement("SELECT ? UNION ALL SELECT 2");
  EXPECT_EQ(again, first);
  ASSERT_EQ(sqlite3_step(again), SQLITE_ROW) << "starts from the first row";
  EXPECT_EQ(sqlite3_column_type(again, 0), SQLITE_NULL) << "bindings cleared";

  EXPECT_NE(connection_.statement("SELECT 2"), first);
}

TEST_F(ConnectionTest, FailedPrepareCachesNothing) {
  EXPECT_EQ(errorOf([&] { connection_.statement("SELECT * FROM later"); }), "no such table: later");
  connection_.exec("CREATE TABLE later(n integer)");
  sqlite3_stmt* statement = connection_.statement("SELECT * FROM later");
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  // An ordinary SQL error is no reason to give the connection up.
  EXPECT_TRUE(connection_.reusable());
}

TEST_F(ConnectionTest, ExecRunsAWholeScript) {
  connection_.exec("CREATE TABLE t(n integer); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);");
  sqlite3_stmt* sum = connection_.statement("SELECT sum(n) FROM t");
  ASSERT_EQ(sqlite3_step(sum), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(sum, 0), 3);
  // The script's first statement is valid and its second is not, so an error past the first
  // statement must surface too.
  EXPECT_EQ(errorOf([&] { connection_.exec("INSERT INTO t VALUES(3); INSERT INTO nope VALUES(1);"); }),
            "no such table: nope");
}

// A file locked by another connection is tried again, with sleeps, until
// the busy timeout; each try counts as a busy retry. A thread that must not
// wait gets WouldWait at once, and a zero timeout the plain busy error.
TEST(BusyWaits, RetriesUntilTheLockGoesOrTheTimeoutAndCountsEachRetry) {
  struct Case {
    const char* name;
    int timeoutMs;
    int releaseAfterMs;  // -1: the lock stays
    bool noWaiting;
    const char* outcome;  // "" for success
    bool retried;
  };
  for (const Case& c : {Case{"the lock outlasts the timeout", 150, -1, false, "database is locked", true},
                        Case{"the lock goes within the timeout", 5000, 100, false, "", true},
                        Case{"no timeout", 0, -1, false, "database is locked", false},
                        Case{"a thread that must not wait", 5000, -1, true, "would wait", false}}) {
    SCOPED_TRACE(c.name);
    tally::testing::TempDir dir;
    const std::string path = (dir / "data.db").string();
    // A temporary connection that sets up the table and closes at the end of this line, leaving
    // holder as the sole owner of a lock.
    Connection(path, 5000).exec("CREATE TABLE t(n integer); INSERT INTO t VALUES(1);");
    Connection holder(path, 5000);
    // In rollback journal mode an exclusive transaction keeps readers out as well, which is what
    // makes the waiter's mere prepare run into it.
    holder.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES(2);");
    std::thread release;
    if (c.releaseAfterMs >= 0) {
      // The thread uses holder and c by reference, so it must be joined before either goes; the
      // main thread leaves holder alone until then.
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
        holder.exec("COMMIT;");
      });
    }
    Connection waiter(path, c.timeoutMs);
    // The counter is not reset between cases, so each case compares against its own starting
    // value.
    const std::uint64_t before = storeMetrics().busyRetries.value();
    std::string outcome;
    try {
      // Stays in force for the rest of the try block once emplaced, and ends with it.
      std::optional<base::NoWaiting> inPlace;
      if (c.noWaiting) inPlace.emplace();
      waiter.statement("SELECT count(*) FROM t");  // reads the schema, which the lock holds off
    } catch (const base::WouldWait&) {
      outcome = "would wait";
    } catch (const Error& e) {
      outcome = e.what();
    }
    if (release.joinable()) release.join();
    EXPECT_EQ(outcome, c.outcome);
    // Asks only whether the counter rose, since the number of tries before the lock goes or the
    // time runs out depends on timing.
    EXPECT_EQ(storeMetrics().busyRetries.value() > before, c.retried);
  }
}

TEST(Connection, OpenFailureThrowsSqliteMessage) {
  tally::testing::TempDir dir;
  // A Connection opens its file in the constructor, so the failure comes at once and not at a
  // first statement.
  EXPECT_EQ(errorOf([&] { Connection((dir / "missing" / "data.db").string(), store::kBusyTimeoutMs); }),
            "unable to open database file");
}

}  // namespace
}  // namespace tally::store
