#include "base/household_zone.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

namespace tally::base {
namespace {

using Milliseconds = std::chrono::milliseconds;
using LocalMoment = date::local_time<Milliseconds>;

// The database is read (the zone folder's list of names) on first use behind
// the language's guarded initialisation of this static, which
// ThreadSanitizer sees, rather than only behind libdate-tz's own, which it
// cannot see into. Null when the system has no zone files.
const date::tzdb* database() {
  static const date::tzdb* const loaded = []() -> const date::tzdb* {
    try {
      return &date::get_tzdb();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return loaded;
}

// Zone names are ASCII letters, digits and "/_-+"; anything else (a path's
// "..", a space) is no name, whatever the database's lookup would make of it.
bool looksLikeZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '/' && c != '_' && c != '-' && c != '+') {
      return false;
    }
  }
  return true;
}

// The zone's name in a path below a zoneinfo folder
// ("/usr/share/zoneinfo/Europe/Berlin" is "Europe/Berlin"), or the text as it is.
std::string_view nameInPath(std::string_view path) {
  constexpr std::string_view kFolder = "zoneinfo/";
  const auto at = path.rfind(kFolder);
  return at == std::string_view::npos ? path : path.substr(at + kFolder.size());
}

LocalMoment localMoment(const TimeZone& zone, Instant instant) {
  if (zone.zone == nullptr) {
    return LocalMoment{instant.time_since_epoch()};
  }
  return zone.zone->to_local(instant);
}

// The first instant of a local day: its midnight, moved past a gap that
// swallows it.
Instant dayStart(const TimeZone& zone, date::local_days day) {
  const LocalMoment midnight{day.time_since_epoch()};
  if (zone.zone == nullptr) {
    return Instant{midnight.time_since_epoch()};
  }
  // In a gap as at a change, the offset before it is the one to take the
  // wall time back by: that moves a skipped time forward by the gap, and
  // picks the first of a time shown twice (see utcInstant).
  const date::local_info info = zone.zone->get_info(midnight);
  return Instant{midnight.time_since_epoch() - info.first.offset};
}

}  // namespace

std::optional<TimeZone> findTimeZone(std::string_view name) {
  if (database() == nullptr || !looksLikeZoneName(name)) {
    return std::nullopt;
  }
  try {
    return TimeZone{.name = std::string(name), .zone = date::locate_zone(name)};
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

TimeZone utcTimeZone() {
  std::optional<TimeZone> utc = findTimeZone("UTC");
  return utc ? *utc : TimeZone{};
}

TimeZone machineTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view text = tz;
    if (!text.empty() && text.front() == ':') {
      text.remove_prefix(1);
    }
    if (std::optional<TimeZone> zone = findTimeZone(nameInPath(text))) {
      return *zone;
    }
  }
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", error);
  if (!error) {
    if (std::optional<TimeZone> zone = findTimeZone(nameInPath(target.string()))) {
      return *zone;
    }
  }
  return utcTimeZone();
}

std::optional<Instant> utcInstant(const TimeZone& zone, const LocalDateTime& local) {
  const date::year_month_day date{date::year{local.year}, date::month{static_cast<unsigned>(local.month)},
                                  date::day{static_cast<unsigned>(local.day)}};
  const bool timeOk = local.hour >= 0 && local.hour < 24 && local.minute >= 0 && local.minute < 60 &&
                      local.second >= 0 && local.second < 60 && local.millisecond >= 0 &&
                      local.millisecond < 1000;
  if (local.month < 1 || local.day < 1 || !date.ok() || !timeOk) {
    return std::nullopt;
  }
  const LocalMoment moment = date::local_days{date} + std::chrono::hours{local.hour} +
                             std::chrono::minutes{local.minute} + std::chrono::seconds{local.second} +
                             Milliseconds{local.millisecond};
  if (zone.zone == nullptr) {
    return Instant{moment.time_since_epoch()};
  }
  // `first` is the offset in force before a gap or an overlap (and the only
  // one elsewhere): 02:30 less the winter offset is 03:30 summer time, and
  // 02:30 less the summer offset is the first 02:30.
  const date::local_info info = zone.zone->get_info(moment);
  return Instant{moment.time_since_epoch() - info.first.offset};
}

LocalDateTime localDateTime(const TimeZone& zone, Instant instant) {
  const LocalMoment moment = localMoment(zone, instant);
  const date::local_days day = date::floor<date::days>(moment);
  const date::year_month_day date{day};
  const date::hh_mm_ss<Milliseconds> time{moment - day};
  return LocalDateTime{
      .year = static_cast<int>(date.year()),
      .month = static_cast<int>(static_cast<unsigned>(date.month())),
      .day = static_cast<int>(static_cast<unsigned>(date.day())),
      .hour = static_cast<int>(time.hours().count()),
      .minute = static_cast<int>(time.minutes().count()),
      .second = static_cast<int>(time.seconds().count()),
      .millisecond = static_cast<int>(time.subseconds().count()),
  };
}

PeriodSpan periodHolding(const HouseholdZone& household, Period period, Instant instant) {
  const TimeZone& zone = household.zone;
  const date::local_days day = date::floor<date::days>(localMoment(zone, instant));
  date::local_days first = day;
  date::local_days next = day + date::days{1};
  switch (period) {
    case Period::day:
      break;
    case Period::week: {
      const date::weekday start{household.weekStart.c_encoding()};
      first = day - (date::weekday{day} - start);
      next = first + date::days{7};
      break;
    }
    case Period::month: {
      const date::year_month_day date{day};
      const date::year_month month = date.year() / date.month();
      first = date::local_days{month / 1};
      next = date::local_days{(month + date::months{1}) / 1};
      break;
    }
  }
  return PeriodSpan{.start = dayStart(zone, first), .end = dayStart(zone, next)};
}

namespace {
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                           "thursday", "friday", "saturday"};
}

std::optional<std::chrono::weekday> parseWeekday(std::string_view name) {
  for (unsigned i = 0; i < kWeekdayNames.size(); ++i) {
    if (kWeekdayNames[i] == name) {
      return std::chrono::weekday{i};
    }
  }
  return std::nullopt;
}

std::string_view weekdayName(std::chrono::weekday day) { return kWeekdayNames[day.c_encoding()]; }

}  // namespace tally::base
