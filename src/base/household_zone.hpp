#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/iso_time.hpp"

namespace date {
class time_zone;
}

namespace tally::base {

// A zone of the system's zone database (/usr/share/zoneinfo), by its IANA
// name. `zone` is null only for the UTC that stands in when the system has
// no zone files at all; every function below reads a null zone as UTC. The
// database's zones live as long as the process and are immutable once
// loaded, so a TimeZone is copied freely and used from any thread.
struct TimeZone {
  std::string name = "UTC";
  const date::time_zone* zone = nullptr;
};

// The zone named `name` ("Europe/Berlin", or a link such as "US/Eastern",
// which keeps the name given), or nothing for a name the database lacks.
std::optional<TimeZone> findTimeZone(std::string_view name);

// The machine's zone: `TZ` when it names one (a leading ':' and a path below
// a zoneinfo folder are allowed), else the zone /etc/localtime links to,
// else UTC.
TimeZone machineTimeZone();

// UTC, from the database when it has it.
TimeZone utcTimeZone();

// The household's calendar: its zone and the first day of its week.
struct HouseholdZone {
  TimeZone zone;
  std::chrono::weekday weekStart = std::chrono::Monday;
};

// A date and a time of day on a zone's clocks.
struct LocalDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The instant at which the zone's clocks show `local`, by RFC 5545's rule
// for a time that its clocks skip or show twice: a time in a spring gap is
// moved forward by the length of the gap (02:30 on a day whose clocks jump
// from 02:00 to 03:00 is 03:30), and a time shown twice is its first
// occurrence. Nothing for an impossible date or time of day.
std::optional<Instant> utcInstant(const TimeZone& zone, const LocalDateTime& local);

// What the zone's clocks show at `instant`.
LocalDateTime localDateTime(const TimeZone& zone, Instant instant);

enum class Period { day, week, month };

// A period of the household's calendar: from `start`, included, to `end`,
// excluded.
struct PeriodSpan {
  Instant start;
  Instant end;
};

// The local day, week (from the household's first day of the week) or month
// that holds `instant`, as instants. A period starts at the first instant of
// its first local day: its midnight, or where a zone's clocks skip midnight,
// the end of that gap.
PeriodSpan periodHolding(const HouseholdZone& household, Period period, Instant instant);

// "monday" to "sunday", and back; nothing for any other text (case matters).
std::optional<std::chrono::weekday> parseWeekday(std::string_view name);
std::string_view weekdayName(std::chrono::weekday day);

}  // namespace tally::base
