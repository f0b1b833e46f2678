/*
 * Checks the conversion between a household's local time and instants in UTC, and the days, weeks
 * and months built on it. The tables spell instants as ISO text and local times as plain fields;
 * small helpers turn both, and the zone names, into values, and results are compared as text so
 * that a failure shows readable times. Many of the cases sit on clock changes, where a local time
 * is skipped or shown twice and a day is not 24 hours long. The zones come from the machine's zone
 * files, so a machine without them fails here.
 */
#include "base/household_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tally::base {
namespace {

using std::chrono::Monday;
using std::chrono::Sunday;

// Every instant below was worked out by hand from the zones' rules for 2024
// (past changes, which later releases of the zone data keep).
Instant at(const char* iso) {
  std::optional<Instant> instant = parseInstant(iso);
  // EXPECT and not ASSERT, since ASSERT returns without a value and so only works in void
  // functions. A bad text marks the test as failed and goes on with a default instant, so the
  // empty optional is never dereferenced.
  EXPECT_TRUE(instant) << iso;
  return instant.value_or(Instant{});
}

TimeZone zoneNamed(const char* name) {
  std::optional<TimeZone> zone = findTimeZone(name);
  // As in `at`, a missing zone is recorded as a failure and a default one stands in, so the rest
  // of the test can still run.
  EXPECT_TRUE(zone) << name << " is missing from the zone files (is tzdata installed?)";
  return zone.value_or(TimeZone{});
}

LocalDateTime local(int year, int month, int day, int hour = 0, int minute = 0) {
  // Nothing is checked here, which lets the tests below build dates that do not exist.
  return LocalDateTime{.year = year, .month = month, .day = day, .hour = hour, .minute = minute};
}

// A time inside a spring gap is read with the offset from before the change: 02:30 in Berlin at +1
// is 01:30Z, which clocks there show as 03:30. A time shown twice means its first showing, so
// 02:30 in autumn is taken at +2 and gives 00:30Z. Havana's skipped midnight follows the gap rule:
// 00:00 at -5 is 05:00Z, the first instant of that day.
TEST(HouseholdZone, LocalTimesToInstants) {
  struct Case {
    const char* name;
    const char* zone;
    LocalDateTime local;
    const char* utc;
  };
  const std::vector<Case> cases = {
      {"Berlin, winter", "Europe/Berlin", local(2024, 1, 15, 12), "2024-01-15T11:00Z"},
      {"Berlin, summer", "Europe/Berlin", local(2024, 7, 15, 12), "2024-07-15T10:00Z"},
      {"Berlin, the minute before the spring gap", "Europe/Berlin", local(2024, 3, 31, 1, 59),
       "2024-03-31T00:59Z"},
      {"Berlin, in the spring gap: 03:30 summer time", "Europe/Berlin", local(2024, 3, 31, 2, 30),
       "2024-03-31T01:30Z"},
      {"Berlin, the gap's end", "Europe/Berlin", local(2024, 3, 31, 3), "2024-03-31T01:00Z"},
      {"Berlin, shown twice in autumn: the first", "Europe/Berlin", local(2024, 10, 27, 2, 30),
       "2024-10-27T00:30Z"},
      {"Berlin, after the autumn overlap", "Europe/Berlin", local(2024, 10, 27, 3), "2024-10-27T02:00Z"},
      {"New York, summer", "America/New_York", local(2024, 7, 4, 9), "2024-07-04T13:00Z"},
      {"New York, in the spring gap", "America/New_York", local(2024, 3, 10, 2, 30), "2024-03-10T07:30Z"},
      {"New York, shown twice: the first", "America/New_York", local(2024, 11, 3, 1, 30),
       "2024-11-03T05:30Z"},
      {"Kolkata, half an hour", "Asia/Kolkata", local(2024, 6, 1), "2024-05-31T18:30Z"},
      {"Adelaide, winter", "Australia/Adelaide", local(2024, 7, 1), "2024-06-30T14:30Z"},
      {"Adelaide, summer", "Australia/Adelaide", local(2024, 1, 1), "2023-12-31T13:30Z"},
      {"Adelaide, in the spring gap", "Australia/Adelaide", local(2024, 10, 6, 2, 30), "2024-10-05T17:00Z"},
      {"Lord Howe, winter", "Australia/Lord_Howe", local(2024, 7, 1), "2024-06-30T13:30Z"},
      {"Lord Howe, in the half-hour gap", "Australia/Lord_Howe", local(2024, 10, 6, 2, 15),
       "2024-10-05T15:45Z"},
      {"Lord Howe, shown twice: the first", "Australia/Lord_Howe", local(2024, 4, 7, 1, 45),
       "2024-04-06T14:45Z"},
      {"Chatham, winter", "Pacific/Chatham", local(2024, 7, 1), "2024-06-30T11:15Z"},
      {"Chatham, summer", "Pacific/Chatham", local(2024, 1, 1), "2023-12-31T10:15Z"},
      {"Chatham, in the spring gap", "Pacific/Chatham", local(2024, 9, 29, 3), "2024-09-28T14:15Z"},
      {"Chatham, shown twice: the first", "Pacific/Chatham", local(2024, 4, 7, 3), "2024-04-06T13:15Z"},
      {"Tongatapu, Sunday night is Sunday morning in UTC", "Pacific/Tongatapu", local(2024, 6, 2, 23),
       "2024-06-02T10:00Z"},
      {"Tongatapu, Monday's first hour is still Sunday in UTC", "Pacific/Tongatapu", local(2024, 6, 3, 1),
       "2024-06-02T12:00Z"},
      {"Kiritimati, fourteen hours", "Pacific/Kiritimati", local(2024, 6, 2, 23), "2024-06-02T09:00Z"},
      {"Havana, midnight skipped: the day's first instant", "America/Havana", local(2024, 3, 10),
       "2024-03-10T05:00Z"},
      {"UTC, 29 February", "UTC", local(2024, 2, 29, 23, 59), "2024-02-29T23:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Instant> instant = utcInstant(zoneNamed(c.zone), c.local);
    // Must come before the dereference below. ASSERT leaves the whole test, so the cases after a
    // refused one do not run.
    ASSERT_TRUE(instant);
    EXPECT_EQ(isoText(*instant), isoText(at(c.utc)));
  }
}

// Unlike a time in a spring gap, which is moved forward, a date or time that no calendar or clock
// has gives an empty result and is not carried over: 31 April does not become 1 May, nor 24:00 the
// next day.
TEST(HouseholdZone, ImpossibleLocalTimesAreRefused) {
  const TimeZone berlin = zoneNamed("Europe/Berlin");
  for (const LocalDateTime& impossible :
       {local(2023, 2, 29), local(2024, 4, 31), local(2024, 13, 1), local(2024, 0, 1), local(2024, 1, 0),
        local(2024, 1, 1, 24), local(2024, 1, 1, 0, 60)}) {
    // Month and day as one number, so 29 February shows as 229; the cases with hour 24 and minute
    // 60 both show as 101.
    SCOPED_TRACE(impossible.month * 100 + impossible.day);
    EXPECT_FALSE(utcInstant(berlin, impossible));
  }
}

// This direction has exactly one answer for every instant, but it cannot always be undone: 00:30Z
// at +2 and 01:30Z at +1 both read 02:30 in Berlin on the autumn day. In spring 01:00Z already
// reads 03:00, as the hour from two is never shown.
TEST(HouseholdZone, InstantsToLocalTimes) {
  struct Case {
    const char* name;
    const char* zone;
    const char* utc;
    LocalDateTime local;
  };
  const std::vector<Case> cases = {
      {"Berlin, the first 02:30 of autumn", "Europe/Berlin", "2024-10-27T00:30Z", local(2024, 10, 27, 2, 30)},
      {"Berlin, the second 02:30 of autumn", "Europe/Berlin", "2024-10-27T01:30Z",
       local(2024, 10, 27, 2, 30)},
      {"Berlin, the spring change", "Europe/Berlin", "2024-03-31T01:00Z", local(2024, 3, 31, 3)},
      {"Kolkata", "Asia/Kolkata", "2024-05-31T18:29Z", local(2024, 5, 31, 23, 59)},
      {"Lord Howe, summer", "Australia/Lord_Howe", "2024-01-01T00:00Z", local(2024, 1, 1, 11)},
      {"Chatham, winter", "Pacific/Chatham", "2024-06-30T11:15Z", local(2024, 7, 1)},
      {"Tongatapu, Sunday morning in UTC", "Pacific/Tongatapu", "2024-06-02T10:00Z", local(2024, 6, 2, 23)},
      {"New York, into 29 February", "America/New_York", "2024-03-01T04:59Z", local(2024, 2, 29, 23, 59)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalDateTime shown = localDateTime(zoneNamed(c.zone), at(c.utc));
    EXPECT_EQ(shown.year, c.local.year);
    EXPECT_EQ(shown.month, c.local.month);
    EXPECT_EQ(shown.day, c.local.day);
    EXPECT_EQ(shown.hour, c.local.hour);
    EXPECT_EQ(shown.minute, c.local.minute);
    // No case has seconds in its instant, so none may appear in the local time.
    EXPECT_EQ(shown.second, 0);
  }
}

// A period runs from its first instant up to, but not including, the first instant of the next:
// 18:29:59.999Z is still the old day in Kolkata and 18:30Z begins the new one. Both ends are local
// day starts, not a start plus a fixed length, so Berlin's spring day lasts 23 hours, from 23:00Z
// to 22:00Z, and the week around it 167.
TEST(HouseholdZone, PeriodsHoldingAnInstant) {
  struct Case {
    const char* name;
    const char* zone;
    // Matters for weeks: Sunday night, 2 June, in Tongatapu closes the week counted from Monday
    // but opens the one counted from Sunday.
    std::chrono::weekday weekStart;
    Period period;
    const char* instant;
    const char* start;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"Berlin, the 23-hour day of spring", "Europe/Berlin", Monday, Period::day, "2024-03-31T12:00Z",
       "2024-03-30T23:00Z", "2024-03-31T22:00Z"},
      {"Berlin, the 25-hour day of autumn", "Europe/Berlin", Monday, Period::day, "2024-10-27T12:00Z",
       "2024-10-26T22:00Z", "2024-10-27T23:00Z"},
      {"Berlin, a week across the spring change", "Europe/Berlin", Monday, Period::week, "2024-03-31T12:00Z",
       "2024-03-24T23:00Z", "2024-03-31T22:00Z"},
      {"Berlin, 29 February's month", "Europe/Berlin", Monday, Period::month, "2024-02-29T12:00Z",
       "2024-01-31T23:00Z", "2024-02-29T23:00Z"},
      {"Berlin, April's first hour is April though UTC says March", "Europe/Berlin", Monday, Period::month,
       "2024-03-31T22:30Z", "2024-03-31T22:00Z", "2024-04-30T22:00Z"},
      {"New York, a week from Sunday across the spring change", "America/New_York", Sunday, Period::week,
       "2024-03-10T12:00Z", "2024-03-10T05:00Z", "2024-03-17T04:00Z"},
      {"Kolkata, the last millisecond of a day", "Asia/Kolkata", Monday, Period::day,
       "2024-05-31T18:29:59.999Z", "2024-05-30T18:30Z", "2024-05-31T18:30Z"},
      {"Kolkata, the first of the next", "Asia/Kolkata", Monday, Period::day, "2024-05-31T18:30Z",
       "2024-05-31T18:30Z", "2024-06-01T18:30Z"},
      {"Kolkata, the new year's month", "Asia/Kolkata", Monday, Period::month, "2024-12-31T20:00Z",
       "2024-12-31T18:30Z", "2025-01-31T18:30Z"},
      {"Adelaide, a month across the autumn change", "Australia/Adelaide", Monday, Period::month,
       "2024-04-10T00:00Z", "2024-03-31T13:30Z", "2024-04-30T14:30Z"},
      {"Lord Howe, the 23.5-hour day", "Australia/Lord_Howe", Monday, Period::day, "2024-10-06T00:00Z",
       "2024-10-05T13:30Z", "2024-10-06T13:00Z"},
      {"Chatham, January", "Pacific/Chatham", Monday, Period::month, "2024-01-01T10:15Z", "2023-12-31T10:15Z",
       "2024-01-31T10:15Z"},
      {"Tongatapu, Sunday night ends the week from Monday", "Pacific/Tongatapu", Monday, Period::week,
       "2024-06-02T10:00Z", "2024-05-26T11:00Z", "2024-06-02T11:00Z"},
      {"Tongatapu, Monday's first hour starts the next", "Pacific/Tongatapu", Monday, Period::week,
       "2024-06-02T12:00Z", "2024-06-02T11:00Z", "2024-06-09T11:00Z"},
      {"Tongatapu, Sunday night begins the week from Sunday", "Pacific/Tongatapu", Sunday, Period::week,
       "2024-06-02T10:00Z", "2024-06-01T11:00Z", "2024-06-08T11:00Z"},
      {"Havana, the day after a skipped midnight", "America/Havana", Monday, Period::day, "2024-03-10T12:00Z",
       "2024-03-10T05:00Z", "2024-03-11T04:00Z"},
      {"Havana, the day before it", "America/Havana", Monday, Period::day, "2024-03-10T04:59Z",
       "2024-03-09T05:00Z", "2024-03-10T05:00Z"},
      {"UTC, February of a common year", "UTC", Monday, Period::month, "2023-02-28T23:59:59.999Z",
       "2023-02-01T00:00Z", "2023-03-01T00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HouseholdZone household{.zone = zoneNamed(c.zone), .weekStart = c.weekStart};
    const PeriodSpan span = periodHolding(household, c.period, at(c.instant));
    EXPECT_EQ(isoText(span.start), isoText(at(c.start)));
    EXPECT_EQ(isoText(span.end), isoText(at(c.end)));
  }
}

TEST(HouseholdZone, NamesOutsideTheDatabaseAreRefused) {
  // An alias is accepted and keeps the name it was asked for, not that of the zone it stands for.
  EXPECT_EQ(zoneNamed("US/Eastern").name, "US/Eastern");
  // Names must match exactly, including letter case and with no trailing space. Paths are refused
  // even where they would lead to a real zone file, and so is a rule written out in the POSIX
  // form.
  for (const char* name : {"Europe/Berln", "", "europe/berlin", "Europe/Berlin ", "../../etc/passwd",
                           "/usr/share/zoneinfo/Europe/Berlin", "Europe/../Europe/Berlin", "CET-1CEST"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(findTimeZone(name));
  }
}

// Sets TZ for one test and puts back what it was.
class WithTz {
 public:
  explicit WithTz(const char* value) {
    if (const char* old = std::getenv("TZ"); old != nullptr) {
      // Copied before `setenv` runs, because changing the environment may invalidate the pointer
      // that `getenv` returned.
      old_ = old;
    }
    ::setenv("TZ", value, 1);
  }
  // An empty `old_` means TZ was not set at all, which differs from being set to an empty text, so
  // the variable is then removed. The environment belongs to the whole process, so no other thread
  // should read or change it meanwhile.
  ~WithTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  // A copy would restore TZ a second time, possibly after another test had set it.
  WithTz(const WithTz&) = delete;
  WithTz& operator=(const WithTz&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(HouseholdZone, TheMachineZoneFollowsTz) {
  struct Case {
    const char* tz;
    const char* zone;
  };
  for (const Case& c :
       std::vector<Case>{{"Asia/Kolkata", "Asia/Kolkata"},
                         {":Pacific/Chatham", "Pacific/Chatham"},
                         {"/usr/share/zoneinfo/Australia/Lord_Howe", "Australia/Lord_Howe"}}) {
    SCOPED_TRACE(c.tz);
    // Needs a name: an unnamed temporary would put the old TZ back before the next line reads it.
    WithTz tz(c.tz);
    EXPECT_EQ(machineTimeZone().name, c.zone);
  }
  WithTz unknown("Nowhere/Atlantis");
  // Only the unknown name is ruled out. What takes its place depends on the machine, so the test
  // does not fix it.
  EXPECT_NE(machineTimeZone().name, "Nowhere/Atlantis");
}

// Only full lower-case names are read, the same form that `weekdayName` writes.
TEST(HouseholdZone, WeekdayNames) {
  EXPECT_EQ(parseWeekday("sunday"), Sunday);
  EXPECT_EQ(parseWeekday("monday"), Monday);
  EXPECT_EQ(parseWeekday("saturday"), std::chrono::Saturday);
  EXPECT_FALSE(parseWeekday("Monday"));
  EXPECT_FALSE(parseWeekday("mon"));
  EXPECT_EQ(weekdayName(std::chrono::Wednesday), "wednesday");
}

// Zones are loaded on first use; threads that find and use them at once all
// see the same loaded zone.
TEST(HouseholdZoneRace, ZonesFoundAndUsedFromManyThreads) {
  const std::vector<const char*> names = {"Europe/Paris", "Asia/Kathmandu", "America/St_Johns",
                                          "Australia/Eucla"};
  std::vector<std::thread> threads;
  // Sized before the threads start and never grown after, and each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> starts(16);
  for (std::size_t t = 0; t < starts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (const char* name : names) {
        std::optional<TimeZone> zone = findTimeZone(name);
        if (!zone) {
          // Leaves this thread's text short, which the comparisons after the join turn into a
          // failure.
          return;
        }
        const HouseholdZone household{.zone = *zone};
        starts[t] += isoText(periodHolding(household, Period::week, at("2024-06-02T10:00Z")).start);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::string& start : starts) {
    EXPECT_EQ(start, starts.front());
  }
  // Equal texts alone would also pass if every thread had given up at the same point. Four zones
  // must have added four instants, each as long as any other in this form.
  EXPECT_EQ(starts.front().size(), 4 * isoText(Instant{}).size());
}

}  // namespace
}  // namespace tally::base
