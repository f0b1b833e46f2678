/*
 * Tests how the household's time zone and week start are stored, audited and turned into values to
 * calculate with. householdSettingsOf reads the stored texts, and householdZone resolves them,
 * falling back to the zone it is given and to Monday. Writing and auditing both go through one
 * WriteTransaction, which has to be committed before the settings are read back. The last test
 * covers the messages for input that is refused.
 */
#include "ledger/household.hpp"

#include "store/schema.hpp"
#include "store/write_transaction.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tally::ledger {
namespace {

using testing::TempDir;

class HouseholdSettingsTest : public ::testing::Test {
 protected:
  // The schema is made over a connection of its own, which closes at the end of this function,
  // before a test uses db_.
  void SetUp() override {
    store::Connection connection(file().string(), 5000);
    store::createNewestSchema(connection);
  }
  std::filesystem::path file() const { return dir_ / "data.db"; }

  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), store::kBusyTimeoutMs, 1}};
};

TEST_F(HouseholdSettingsTest, UnsetSettingsAreTheMachinesZoneAndMonday) {
  const HouseholdSettings stored = householdSettingsOf(db_);
  EXPECT_EQ(stored.timeZone, "");
  EXPECT_EQ(stored.weekStart, "");
  // A zone other than UTC shows that the fallback is the zone passed in and not a fixed one.
  const base::TimeZone machine = base::findTimeZone("Asia/Kolkata").value();
  const base::HouseholdZone household = householdZone(stored, machine);
  EXPECT_EQ(household.zone.name, "Asia/Kolkata");
  EXPECT_EQ(household.weekStart, std::chrono::Monday);
}

TEST_F(HouseholdSettingsTest, WrittenSettingsAreReadBackAndAudited) {
  {
    store::WriteTransaction transaction(db_);
    // The settings and their audit entry share a transaction, so they are stored together or not
    // at all. The {} passed to the audit is the state before the change, which gives the empty
    // "from" values in the detail.
    writeHouseholdSettings(transaction, {.timeZone = "Pacific/Chatham", .weekStart = "sunday"});
    auditHouseholdChange(transaction, {}, {.timeZone = "Pacific/Chatham", .weekStart = "sunday"}, 3);
    transaction.commit();
  }
  const HouseholdSettings stored = householdSettingsOf(db_);
  EXPECT_EQ(stored.timeZone, "Pacific/Chatham");
  EXPECT_EQ(stored.weekStart, "sunday");
  const base::HouseholdZone household = householdZone(stored, base::utcTimeZone());
  EXPECT_EQ(household.zone.name, "Pacific/Chatham");
  EXPECT_EQ(household.weekStart, std::chrono::Sunday);

  store::Rows rows = db_.query("SELECT actor, action, subject, detail FROM audit_log");
  ASSERT_TRUE(rows.next());
  std::int64_t actor = 0;
  std::string action, subject, detail;
  rows.scan(actor, action, subject, detail);
  EXPECT_EQ(actor, 3);
  EXPECT_EQ(action, "household.update");
  EXPECT_EQ(subject, "household");
  EXPECT_EQ(detail,
            R"({"timeZone":{"from":"","to":"Pacific/Chatham"},"weekStart":{"from":"","to":"sunday"}})");
}

TEST_F(HouseholdSettingsTest, AZoneTheFilesNoLongerHoldCountsAsUnset) {
  // The row is inserted with SQL, past writeHouseholdSettings, to get values stored that cannot be
  // resolved. Each falls back by itself: the zone to the one passed in, "someday" to Monday.
  testing::runSql(file(), "INSERT INTO household_settings VALUES (1, 'Mars/Olympus_Mons', 'someday')");
  const base::HouseholdZone household = householdZone(householdSettingsOf(db_), base::utcTimeZone());
  EXPECT_EQ(household.zone.name, base::utcTimeZone().name);
  EXPECT_EQ(household.weekStart, std::chrono::Monday);
}

// An accepted value gives an empty optional, a refused one the message to show. Day names must be
// in lower case, so "Sunday" is refused, and an empty zone has a message of its own.
TEST(HouseholdProblems, NameWhatIsWrong) {
  EXPECT_EQ(timeZoneProblem("Europe/Berln"), "Europe/Berln is not a time zone.");
  EXPECT_EQ(timeZoneProblem(""), "Name a time zone, such as Europe/Berlin.");
  EXPECT_FALSE(timeZoneProblem("Australia/Lord_Howe"));
  EXPECT_EQ(weekStartProblem("funday"), "funday is not a day of the week (monday to sunday).");
  EXPECT_EQ(weekStartProblem("Sunday"), "Sunday is not a day of the week (monday to sunday).");
  EXPECT_FALSE(weekStartProblem("saturday"));
}

}  // namespace
}  // namespace tally::ledger
