// The household's calendar through its routes, and the rules that count in
// it, against a real file.

#include "api/manage/household.hpp"
#include "api/common/schema_gate.hpp"
#include "api/rewards/redemptions.hpp"
#include "api/rewards/rewards.hpp"
#include "api/totals/leaderboard.hpp"
#include "api/totals/periods.hpp"
#include "base/household_zone.hpp"
#include "base/iso_time.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "store/schema_versions.hpp"
#include "support/api_call.hpp"
#include "support/reply_fields.hpp"
#include "support/session_call.hpp"
#include "support/table_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::textIn;

using testing::Answer;
using testing::ApiHandler;

// tester (1) is a member, parent (7) an admin.
constexpr const char* kPeople =
    "INSERT INTO users VALUES ('tester', 'pw', 1, 'member'), ('parent', 'pw', 7, 'admin');"
    "INSERT INTO activities VALUES (1, 'Dishes', 5);";

// Each test gets a file at the newest schema holding the two users and one activity. Requests run
// the real handlers behind the session step, so a status of 401 or 403 comes from the same path a
// browser's request would take.
class HouseholdRoutes : public testing::TableTest {
 protected:
  void SetUp() override {
    store::Connection connection(file().string(), 5000);
    store::createNewestSchema(connection, kPeople);
  }

  // The method follows from the body: an empty one is sent as GET, anything else as POST. A
  // handler therefore can't be sent an empty POST through this helper.
  Answer call(const ApiHandler& handler, const std::vector<http::Header>& headers,
              const std::string& body = "", const std::string& target = "/") {
    return testing::callApi(testing::throughSessionStep(sessions_, handler), db_,
                            body.empty() ? "GET" : "POST", body, headers, target);
  }
  // The cookie of uid 7, whose row in the file says admin too. Changes to the household need this
  // one; a session that merely claims the role for uid 1 is refused.
  std::vector<http::Header> admin() const { return {{"Cookie", admin_}}; }

  // Sets the household's calendar through the route.
  void settle(const std::string& zone, const std::string& weekStart) {
    // The JSON is joined by hand with no escaping, so zone and weekStart must hold no quote or
    // backslash.
    const Answer set =
        call(updateHousehold, admin(), R"({"timeZone":")" + zone + R"(","weekStart":")" + weekStart + "\"}");
    // A failed ASSERT leaves only this helper; the calling test goes on with the calendar it had
    // before.
    ASSERT_EQ(set.status, 200) << set.body;
  }
  // The time goes into the query as it stands, so a plus sign in an offset must be written %2B by
  // the caller.
  Answer periodsAt(const std::string& at) { return call(periods, signedIn(), "", "/getPeriods?at=" + at); }

  // The tests' present, Sunday 2 June 2024 at 10:00 UTC. The clock reads this member at each call,
  // so assigning to it moves time for both the periods and redeem handlers.
  std::chrono::system_clock::time_point now_ = *base::parseInstant("2024-06-02T10:00:00.000Z");
  base::WallClock clock_ = [this] { return now_; };
  ApiHandler periods = [this](web::Context& c, store::Database& db) { getPeriods(c, db, clock_); };
  ApiHandler redeem = [this](web::Context& c, store::Database& db) { redeemReward(c, db, clock_); };
  std::string admin_ = "tally_session=" + sessions_.start({7, "parent", "admin"});
};

TEST_F(HouseholdRoutes, EveryoneReadsTheCalendarAndOnlyAdminsChangeIt) {
  EXPECT_EQ(call(getHousehold, {}).status, 401);
  const Answer unset = call(getHousehold, signedIn());
  ASSERT_EQ(unset.status, 200);
  // With nothing stored the zone is the host's own, so the expected name is asked for at run time
  // instead of being written here.
  EXPECT_EQ(textIn(unset.body, "timeZone"), base::machineTimeZone().name) << "the machine's until set";
  EXPECT_EQ(textIn(unset.body, "weekStart"), "monday");

  const std::string body = R"({"timeZone":"Pacific/Chatham","weekStart":"sunday"})";
  EXPECT_EQ(call(updateHousehold, {}, body).status, 401);
  EXPECT_EQ(call(updateHousehold, signedIn(), body).status, 403);
  // The session says admin but the row of uid 1 says member. The refusal shows that the role in
  // the file decides, not the one the session was started with.
  EXPECT_EQ(call(updateHousehold, signedInAsAdmin(), body).status, 403) << "uid 1 is no admin in the file";
  // Joining an empty string turns the count into text for textRows. None of the three refused
  // changes may have left a row.
  EXPECT_EQ(textRows("SELECT COUNT(*) || '' FROM household_settings").at(0), "0");

  const Answer set = call(updateHousehold, admin(), body);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\n    \"timeZone\": \"Pacific/Chatham\",\n    \"weekStart\": \"sunday\"\n}");
  EXPECT_EQ(call(getHousehold, signedIn()).body, set.body);
  // The old values are logged as empty because nothing was stored, although the read above had
  // already answered with defaults.
  EXPECT_EQ(textRows("SELECT actor || ' ' || action || ' ' || subject || ' ' || detail FROM audit_log").at(0),
            R"(7 household.update household {"timeZone":{"from":"","to":"Pacific/Chatham"},)"
            R"("weekStart":{"from":"","to":"sunday"}})");
}

TEST_F(HouseholdRoutes, AnUnknownZoneOrDayIsRefusedByItsField) {
  struct Case {
    const char* name;
    std::string body;
    const char* field;
    const char* message;  // empty: not checked
  };
  // Each body has one wrong field, and the reply must name that one. The last two leave the
  // message empty, so only their status and field are checked.
  const std::vector<Case> cases = {
      {"a misspelt zone", R"({"timeZone":"Europe/Berln","weekStart":"monday"})", "timeZone",
       "Europe/Berln is not a time zone."},
      {"a path", R"({"timeZone":"../../etc/passwd","weekStart":"monday"})", "timeZone",
       "../../etc/passwd is not a time zone."},
      {"an offset", R"({"timeZone":"+01:00","weekStart":"monday"})", "timeZone",
       "+01:00 is not a time zone."},
      {"an empty zone", R"({"timeZone":"","weekStart":"monday"})", "timeZone",
       "Name a time zone, such as Europe/Berlin."},
      {"a day in capitals", R"({"timeZone":"UTC","weekStart":"Monday"})", "weekStart",
       "Monday is not a day of the week (monday to sunday)."},
      {"no day", R"({"timeZone":"UTC"})", "weekStart", "This is required."},
      {"a number for a zone", R"({"timeZone":1,"weekStart":"monday"})", "timeZone", ""},
      {"a zone name too long", R"({"timeZone":")" + std::string(65, 'A') + R"(","weekStart":"monday"})",
       "timeZone", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as a true admin, so that the 400 can only be about the body.
    const Answer refused = call(updateHousehold, admin(), c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(textIn(refused.body, "field"), c.field) << refused.body;
    if (*c.message != '\0') {
      EXPECT_EQ(textIn(refused.body, "message"), c.message);
    }
  }
  // Checked once after all the cases: a refused change writes neither a setting nor an audit
  // entry.
  EXPECT_EQ(textRows("SELECT COUNT(*) || '' FROM household_settings").at(0), "0");
  EXPECT_EQ(textRows("SELECT COUNT(*) || '' FROM audit_log").at(0), "0");
}

TEST_F(HouseholdRoutes, PeriodsAreTheHouseholdsDayWeekAndMonth) {
  settle("Pacific/Tongatapu", "monday");
  EXPECT_EQ(call(periods, {}, "", "/getPeriods").status, 401);
  // Without an "at" the route answers for the clock's present.
  const Answer now = call(periods, signedIn(), "", "/getPeriods");
  ASSERT_EQ(now.status, 200) << now.body;
  // Tongatapu is 13 hours ahead, so 10:00 UTC is Sunday 23:00 there. Local midnight is 11:00 UTC
  // the day before, which puts every bound at 11:00. Sunday closes a week that began on Monday 27
  // May, so dayTo and weekTo are the same instant.
  EXPECT_EQ(
      now.body,
      "{\n    \"at\": \"2024-06-02T10:00:00.000Z\",\n    \"timeZone\": \"Pacific/Tongatapu\",\n"
      "    \"weekStart\": \"monday\",\n"
      "    \"dayFrom\": \"2024-06-01T11:00:00.000Z\",\n    \"dayTo\": \"2024-06-02T11:00:00.000Z\",\n"
      "    \"weekFrom\": \"2024-05-26T11:00:00.000Z\",\n    \"weekTo\": \"2024-06-02T11:00:00.000Z\",\n"
      "    \"monthFrom\": \"2024-05-31T11:00:00.000Z\",\n    \"monthTo\": \"2024-06-30T11:00:00.000Z\"\n}");
  // An offset in the query is the same instant.
  EXPECT_EQ(periodsAt("2024-06-02T23:00%2B13:00").body, now.body);

  // Clocks there go from UTC+10:30 to UTC+11 on Sunday 6 October 2024. That day starts at 13:30
  // UTC and ends at 13:00 UTC, 23 and a half hours later, so adding 24 hours to dayFrom would miss
  // dayTo.
  settle("Australia/Lord_Howe", "sunday");
  const Answer lordHowe = periodsAt("2024-10-06T00:00Z");
  EXPECT_EQ(textIn(lordHowe.body, "dayFrom"), "2024-10-05T13:30:00.000Z");
  EXPECT_EQ(textIn(lordHowe.body, "dayTo"), "2024-10-06T13:00:00.000Z") << "the half-hour shift's day";
  EXPECT_EQ(textIn(lordHowe.body, "weekFrom"), "2024-10-05T13:30:00.000Z") << "Sunday 6 October";

  // Besides a word, a thirteenth month, a repeated parameter and a broken escape, the list has the
  // two ends of the four-digit years. The week around 31 December 9999, for one, would end in the
  // year 10000.
  for (const char* bad : {"tomorrow", "2024-13-01", "2024-06-02T10:00Z&at=2024-06-03", "%zz",
                          "9999-12-31T12:00Z", "0000-01-01"}) {
    SCOPED_TRACE(bad);
    const Answer refused = periodsAt(bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(textIn(refused.body, "field"), "at");
  }
}

TEST_F(HouseholdRoutes, OnAnOlderFileTheCalendarIsTheDefaultAndItsChangeWaitsForTheMigration) {
  testing::TempDir dir;
  const std::filesystem::path old = dir / "old.db";
  testing::runSql(old, std::string(store::baseSchema()));
  {
    // The inner block ends this connection before the file is filled and opened again as a
    // Database.
    store::Connection connection(old.string(), 5000);
    for (const store::Migration& step : store::migrations()) {
      // Stops short of the version that brings the household's settings, leaving a file as it
      // stands just before that migration.
      if (step.version < store::kHouseholdVersion) store::applyMigration(connection, step);
    }
  }
  testing::runSql(old, kPeople);
  store::Database db(store::Options{old.string(), store::kBusyTimeoutMs, 1});
  // Like call(), but against the older file. The fixture's sessions still serve, since the same
  // people are inserted there.
  const auto on = [&](const ApiHandler& handler, const std::string& body, const std::string& target) {
    return testing::callApi(testing::throughSessionStep(sessions_, handler), db,
                            body.empty() ? "GET" : "POST", body, admin(), target);
  };
  const Answer read = on(getHousehold, "", "/");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(textIn(read.body, "weekStart"), "monday");
  EXPECT_EQ(on(periods, "", "/getPeriods?at=2024-06-02T10:00Z").status, 200);
  // needsSchema returns a handler taking the context alone, which is called at once; the lambda
  // gives it the two-argument form the helpers expect.
  const ApiHandler gated = [&](web::Context& c, store::Database& d) {
    needsSchema(d, store::kHouseholdVersion, [&](web::Context& inner) { updateHousehold(inner, d); })(c);
  };
  const Answer change = on(gated, R"({"timeZone":"UTC","weekStart":"monday"})", "/");
  // The caller is an admin and the body is valid, so the file's version is what stands in the way.
  EXPECT_EQ(change.status, 503);
  EXPECT_EQ(change.body, "");
}

// In UTC+13, Sunday 23:00 and Monday 01:00 are both Sunday in UTC: one UTC
// week, two of the household's. A reward's weekly limit and the
// leaderboard's week both count the household's.
TEST_F(HouseholdRoutes, TheWeekOfTheLeaderboardAndOfARewardsLimitAgreeOnASundayNightInUtcPlus13) {
  settle("Pacific/Tongatapu", "monday");
  // Points to spend, dated months earlier: the 409s below then come from the weekly limit and not
  // from an empty balance, and the row falls outside the week read at the end.
  testing::runSql(file(), "INSERT INTO history VALUES (1, 1, '2024-01-01T00:00:00.000Z', 100);");
  const Answer added =
      call(addReward, admin(), R"({"name":"Film night","cost":1,"limit":1,"period":"week"})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string redeemBody = R"({"rewardId":1})";

  now_ = *base::parseInstant("2024-06-02T23:00:00.000+13:00");  // Sunday night
  ASSERT_EQ(call(redeem, signedIn(), redeemBody).status, 200);
  EXPECT_EQ(call(redeem, signedIn(), redeemBody).status, 409) << "once a week";
  // The household's week turns at 11:00 UTC on 2 June. The first redemption was at 10:00 UTC and
  // this one is at 12:00 UTC, on either side of it.
  now_ = *base::parseInstant("2024-06-03T01:00:00.000+13:00");  // Monday, the same UTC Sunday
  EXPECT_EQ(call(redeem, signedIn(), redeemBody).status, 200) << "a new week in the household";
  now_ = *base::parseInstant("2024-06-03T02:00:00.000+13:00");
  EXPECT_EQ(call(redeem, signedIn(), redeemBody).status, 409);

  // The leaderboard's week, from the periods route, holds the Monday's
  // completion and not the Sunday's.
  testing::runSql(file(),
                  "INSERT INTO history VALUES (1, 1, '2024-06-02T10:00:00.000Z', 5),"
                  " (1, 1, '2024-06-02T12:00:00.000Z', 7);");
  const Answer monday = periodsAt("2024-06-02T12:00Z");
  const std::string from = textIn(monday.body, "weekFrom");
  const std::string to = textIn(monday.body, "weekTo");
  EXPECT_EQ(from, "2024-06-02T11:00:00.000Z");
  EXPECT_EQ(to, "2024-06-09T11:00:00.000Z");
  const Answer week = call(getLeaderboard, signedIn(), "", "/getLeaderboard?from=" + from + "&to=" + to);
  ASSERT_EQ(week.status, 200) << week.body;
  // Only the 7 lies inside the week. Had the Sunday's 5 been counted as well, the total would be
  // 12.
  EXPECT_NE(week.body.find("\"points\": 7"), std::string::npos) << week.body;
  EXPECT_EQ(week.body.find("\"points\": 12"), std::string::npos) << week.body;
}

// The kept hour totals cannot draw the edge of a day at half or three
// quarters past an hour; the leaderboard reads the rows of those hours, so
// a completion a minute inside the household's day counts and one a minute
// outside does not.
TEST_F(HouseholdRoutes, DaysAtHalfAndQuarterHoursCountExactlyOnTheLeaderboard) {
  struct Case {
    const char* zone;
    const char* at;
    const char* dayFrom;
  };
  // Midnight by offset: Kolkata at +5:30 gives 18:30 UTC and Adelaide at +9:30 gives 14:30.
  // Chatham at +12:45 is already at 00:45 on 3 June, so its day began only 45 minutes before, at
  // 11:15 UTC.
  const std::vector<Case> cases = {
      {"Asia/Kolkata", "2024-06-02T12:00Z", "2024-06-01T18:30:00.000Z"},
      {"Pacific/Chatham", "2024-06-02T12:00Z", "2024-06-02T11:15:00.000Z"},
      {"Australia/Adelaide", "2024-06-02T12:00Z", "2024-06-01T14:30:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    settle(c.zone, "monday");
    const Answer day = periodsAt(c.at);
    const std::string from = textIn(day.body, "dayFrom");
    const std::string to = textIn(day.body, "dayTo");
    ASSERT_EQ(from, c.dayFrom);
    const auto shifted = [](const std::string& time, int minutes) {
      return base::isoText(*base::parseInstant(time) + std::chrono::minutes(minutes));
    };
    // The amounts show which edge slipped. The rows a minute inside add up to 30; letting in the
    // one before the start gives 1030, the one after the end 3030. The delete clears the previous
    // zone's rows.
    testing::runSql(file(), "DELETE FROM history; INSERT INTO history VALUES (1, 1, '" + shifted(from, -1) +
                                "', 1000), (1, 1, '" + shifted(from, 1) + "', 10), (1, 1, '" +
                                shifted(to, -1) + "', 20), (1, 1, '" + shifted(to, 1) + "', 3000);");
    const Answer board =
        call(getLeaderboard, signedIn(), "", "/getLeaderboard?uid=1&from=" + from + "&to=" + to);
    ASSERT_EQ(board.status, 200) << board.body;
    // The line break ends the number: without it, 3030 would match as well.
    EXPECT_NE(board.body.find("\"points\": 30\n"), std::string::npos) << board.body;
  }
}

}  // namespace
}  // namespace tally::api
