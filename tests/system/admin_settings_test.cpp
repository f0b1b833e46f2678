/*
 * Runs `tally-admin settings` as a separate process and checks its exit status and exact output,
 * on a new database and on one migrated only part of the way. The fixture makes the database with
 * `init`, and later calls in a test build on what earlier ones stored there. Refusals are followed
 * by a plain `settings` call, which shows whether anything was changed.
 */
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/connection.hpp"
#include "store/schema.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

// `tally-admin settings` on a database made by `tally-admin init`, with the
// machine's zone set through TZ so that no test reads this machine's own.
class AdminSettings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(admin({"init"}).status, 0); }

  RunResult admin(std::vector<std::string> args) {
    // The option goes in front of the subcommand, so tests pass only what follows the database
    // path.
    args.insert(args.begin(), {"--database", file().string()});
    return runAdmin(dir_.path(), args, "", {{"TZ", "America/New_York"}});
  }

  std::filesystem::path file() const { return dir_ / "data.db"; }

  TempDir dir_;
};

TEST_F(AdminSettings, ShowsTheDefaultsUntilSetThenWhatWasSet) {
  const RunResult shown = admin({"settings"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "time zone: America/New_York (not set: the machine's)\n"
            "week starts on: monday (not set: the default)\n");

  const RunResult set = admin({"settings", "--time-zone", "Europe/Berlin", "--week-start", "sunday"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "time zone: Europe/Berlin\nweek starts on: sunday\n");

  // Only the zone is given here, so `sunday` in the answer must come from the call before.
  const RunResult zoneOnly = admin({"settings", "--time-zone", "Australia/Lord_Howe"});
  ASSERT_EQ(zoneOnly.status, 0) << zoneOnly.err;
  EXPECT_EQ(zoneOnly.out, "time zone: Australia/Lord_Howe\nweek starts on: sunday\n") << "the week is kept";
  EXPECT_EQ(admin({"settings"}).out, zoneOnly.out);
}

TEST_F(AdminSettings, RefusesAnUnknownZoneOrDayWithALineAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The last case pairs a valid zone with a refused day: the final check would show Europe/Berlin
  // if the zone were stored before the day was checked. Its capital S also shows that day names
  // are matched by case.
  const std::vector<Case> cases = {
      {{"settings", "--time-zone", "Europe/Berln"}, "tally-admin: Europe/Berln is not a time zone.\n"},
      {{"settings", "--week-start", "funday"},
       "tally-admin: funday is not a day of the week (monday to sunday).\n"},
      {{"settings", "--time-zone", "Europe/Berlin", "--week-start", "Sunday"},
       "tally-admin: Sunday is not a day of the week (monday to sunday).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult refused = admin(c.args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, c.err);
    EXPECT_EQ(refused.out, "");
  }
  // Status 2 is for a malformed command line, 1 for a well-formed one whose value is refused.
  EXPECT_EQ(admin({"settings", "--time-zone"}).status, 2) << "usage";
  EXPECT_EQ(admin({"settings", "--colour", "blue"}).status, 2) << "usage";
  EXPECT_EQ(admin({"settings"}).out,
            "time zone: America/New_York (not set: the machine's)\n"
            "week starts on: monday (not set: the default)\n");
}

TEST(AdminSettingsOnAnOldFile, ShowsTheDefaultsAndAsksForTheMigrationToSetThem) {
  TempDir dir;
  const std::filesystem::path file = dir / "data.db";
  runSql(file, std::string(store::baseSchema()));
  {
    // The block closes the connection before tally-admin opens the same file.
    store::Connection connection(file.string(), 5000);
    for (const store::Migration& step : store::migrations()) {
      // Stops at version 7, the number the refusal below must name. Reading the settings still has
      // to work there; only storing them asks for the migration.
      if (step.version < 8) store::applyMigration(connection, step);
    }
  }
  const std::map<std::string, std::string> env = {{"TZ", "Asia/Kolkata"}};
  const RunResult shown = runAdmin(dir.path(), {"--database", file.string(), "settings"}, "", env);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(
      shown.out,
      "time zone: Asia/Kolkata (not set: the machine's)\nweek starts on: monday (not set: the default)\n");
  const RunResult set =
      runAdmin(dir.path(), {"--database", file.string(), "settings", "--week-start", "sunday"}, "", env);
  EXPECT_EQ(set.status, 1);
  EXPECT_NE(set.err.find("schema version 7"), std::string::npos) << set.err;
  EXPECT_NE(set.err.find("migrate"), std::string::npos) << set.err;
}

}  // namespace
}  // namespace tally::testing
