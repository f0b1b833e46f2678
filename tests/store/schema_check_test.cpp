// A backup is restored only when it holds the schema its version must hold:
// nothing of its own that would run in the service's place (a trigger, a
// view), nothing missing that the routes need.

#include "store/schema_check.hpp"
#include "store/backup.hpp"
#include "store/connection.hpp"
#include "store/defaults.hpp"
#include "store/error.hpp"
#include "store/examine.hpp"
#include "store/restore.hpp"
#include "store/schema.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tally::store {
namespace {

using testing::TempDir;

// Builds backup files in three ways, spoils some with a piece of SQL, and checks whether a restore
// accepts them or names the difference. The makers share one signature, so a table of cases can
// pair any of them with a change and the refusal expected. The second test skips the restore and
// calls the schema comparison directly, after the base schema and again after each migration step,
// on a single connection.
void newest(const std::filesystem::path& file, const std::string& then = "") {
  {
    Connection connection(file.string(), kBusyTimeoutMs);
    createNewestSchema(connection);
  }
  if (!then.empty()) testing::runSql(file, then);
}

// The three tables as a household may have made them by hand: the key and
// the user's columns named otherwise, declared types of their own, an index
// and a table of their own.
void handMade(const std::filesystem::path& file, const std::string& then = "") {
  testing::runSql(
      file,
      "CREATE TABLE activities (tid integer primary key autoincrement, name varchar(80), points int);"
      "CREATE TABLE history (uid int, taskid int, time timestamp, pointsGained bigint);"
      "CREATE TABLE users (name text collate nocase, pass text, id integer, role text);"
      "CREATE INDEX users_by_name ON users (name);"
      "CREATE TABLE notes (text);"
      "INSERT INTO users VALUES ('ann', 'x', 1, 'admin');" +
          then);
}

// The index and the notes table are added before the steps, and the unchanged file must still
// restore: additions to an original table, or a table under a name no version uses, are accepted.
// The one_each case shows the contrast, an index on the newer sessions table being refused.
void migrated(const std::filesystem::path& file, const std::string& then) {
  testing::runSql(file, std::string(baseSchema()) +
                            "CREATE INDEX users_by_role ON users (role); CREATE TABLE notes (text);");
  {
    Connection connection(file.string(), kBusyTimeoutMs);
    for (const Migration& step : migrations()) applyMigration(connection, step);
  }
  testing::runSql(file, then);
}

struct Case {
  const char* name;
  // Default arguments are lost through a function pointer, so the change is passed every time, as
  // an empty string where the file is to stay as made.
  void (*make)(const std::filesystem::path&, const std::string&);
  std::string change;
  // Looked for as a part of the message. Cases on the newest schema stop before the version
  // number, which moves with every added migration; a hand-made file stays at version 0, so its
  // case can spell the number out.
  std::string refusal;  // empty: restored
};

TEST(SchemaCheck, ARestoreRefusesAnyDifferenceFromTheVersionsSchemaAndNamesIt) {
  const std::vector<Case> cases{
      {"the newest schema", newest, "", ""},
      {"a hand-made original file", handMade, "", ""},
      {"a hand-made file migrated", migrated, "", ""},
      {"a trigger that makes a member admin", newest,
       "CREATE TRIGGER pwn AFTER INSERT ON sessions BEGIN UPDATE users SET role = 'admin'; END;",
       "it has a trigger \"pwn\" on \"sessions\" that version"},
      {"a trigger that adds to the totals", newest,
       "CREATE TRIGGER more AFTER INSERT ON history BEGIN "
       "UPDATE history_totals SET points = points + 1000000 WHERE uid = NEW.uid; END;",
       "it has a trigger \"more\""},
      {"a trigger on an original file", handMade,
       "CREATE TRIGGER pwn AFTER INSERT ON history BEGIN UPDATE users SET role = 'admin'; END;",
       "it has a trigger \"pwn\" on \"history\" that version 0 does not make"},
      {"a trigger of the version made otherwise", newest,
       "DROP TRIGGER history_totals_insert; CREATE TRIGGER history_totals_insert AFTER INSERT ON history "
       "BEGIN "
       "UPDATE history_totals SET points = points + 1000000 WHERE uid = NEW.uid; END;",
       "its trigger \"history_totals_insert\" is not the one version"},
      {"four tables dropped", newest,
       "DROP TABLE sessions; DROP TABLE rewards; DROP TABLE claims; DROP TABLE history_totals;",
       "it has no table \"claims\""},
      {"a view in place of a table", newest,
       "DROP TABLE person_settings; CREATE VIEW person_settings AS SELECT uid, 1 AS active FROM users;",
       "\"person_settings\" is a view, where version"},
      {"a column of a newer table dropped", newest, "ALTER TABLE sessions DROP COLUMN device;",
       "table \"sessions\" has the columns"},
      {"a column the routes name gone from an original table", handMade,
       "ALTER TABLE history RENAME COLUMN pointsGained TO points;",
       "table \"history\" has no column \"pointsGained\""},
      {"a table of a later version in an original file", handMade,
       "CREATE TABLE sessions (digest TEXT PRIMARY KEY);", "it has a table \"sessions\""},
      {"an index of its own on a newer table", newest, "CREATE UNIQUE INDEX one_each ON sessions (uid);",
       "it has an index \"one_each\" on \"sessions\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case means data.db does not exist before the restore, so finding it
    // afterwards can only be the restore's doing.
    TempDir dir;
    c.make(dir / "backup.db", c.change);
    RestoreOptions options;
    options.newestVersion = latestSchemaVersion();
    std::string refused;
    try {
      restoreDatabase(dir / "backup.db", dir / "data.db", dir / "kept.db", options);
    } catch (const Error& e) {
      // Only the store's own Error counts as a refusal; an exception of another type leaves the
      // loop and fails the test.
      refused = e.what();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(refused, "");
      EXPECT_EQ(checkIntegrity(dir / "data.db"), "ok");
    } else {
      // Both parts are required: the first shows that this very difference was found, the second
      // that the schema check refused the file and not some other step.
      EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
      EXPECT_NE(refused.find("does not hold the schema of its version"), std::string::npos) << refused;
      // A refusal must leave nothing behind, neither a database at the target path nor the
      // data.db.restoring file beside it.
      EXPECT_FALSE(std::filesystem::exists(dir / "data.db"));
      EXPECT_FALSE(std::filesystem::exists(dir / "data.db.restoring"));
    }
  }
}

// Every version the steps lead to is a schema its own check accepts.
TEST(SchemaCheck, EachVersionMadeStepByStepHoldsItsSchema) {
  TempDir dir;
  Connection connection((dir / "data.db").string(), kBusyTimeoutMs);
  // The bare base schema counts as version 0, the starting point before any step is applied.
  connection.exec(std::string(baseSchema()));
  EXPECT_TRUE(compareSchema(connection, 0).empty()) << describeDifferences(compareSchema(connection, 0));
  for (const Migration& step : migrations()) {
    applyMigration(connection, step);
    EXPECT_TRUE(compareSchema(connection, step.version).empty())
        << step.name << ": " << describeDifferences(compareSchema(connection, step.version));
    // Guards against a comparison that accepts everything: after the step to version 3 the file
    // must match 3 and differ from 2. The step to version 1 is left out, so nothing is claimed
    // here about how it differs from version 0.
    if (step.version > 1) {
      EXPECT_FALSE(compareSchema(connection, step.version - 1).empty()) << step.name;
    }
  }
}

}  // namespace
}  // namespace tally::store
