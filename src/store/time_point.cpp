#include "store/time_point.hpp"

#include "base/iso_time.hpp"

#include <optional>

#include <fmt/format.h>

namespace tally::store {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMillisThreshold = 1'000'000'000'000;

// C++ division truncates toward zero, so an inexact quotient of operands with different signs is
// lowered by one: -1 / 86400 gives 0, floorDiv gives -1, and floorMod then gives 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back. Written out rather than taken from <chrono>, whose year stops at
// 32767: a time stored as an integer reaches tens of thousands of years
// further, and must still format rather than wrap.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. For 1970-01-01 that is year 1969, era 4, year of era 369, day of year 306 and day
  // of era 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  // Taking out the leap days before dividing keeps the last day of the 400-year era in its own
  // year. For dayOfEra 146096 this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it
  // would be 400.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// What a column's text may hold, once one final "Z" is dropped: a space or
// a "T" between date and time, an offset only after the seconds, no "Z".
constexpr base::IsoForms kColumnForms{.separators = " T", .zulu = false, .offsetAfterMinutes = false};

TimePoint fromFields(const base::IsoFields& f) {
  const std::int64_t local =
      daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
  return {local - std::int64_t{f.offsetMinutes} * 60, f.nanos, f.offsetMinutes};
}

std::string formatFraction(std::int32_t nanos) {
  if (nanos == 0) return {};
  // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000", then ".005".
  std::string digits = fmt::format("{:09d}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string formatZone(std::int32_t offsetMinutes) {
  if (offsetMinutes == 0) return "Z";
  const char sign = offsetMinutes < 0 ? '-' : '+';
  const std::int32_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return fmt::format("{}{:02d}:{:02d}", sign, magnitude / 60, magnitude % 60);
}

std::string formatYear(std::int64_t year) {
  return year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year);
}

}  // namespace

TimePoint zeroTime() { return {daysFromCivil(1, 1, 1) * kSecondsPerDay, 0, 0}; }

TimePoint timeFromInteger(std::int64_t value) {
  // Exactly 10^12 still counts as seconds. A value such as 1690000000500 is taken as milliseconds
  // and gives 1690000000 seconds and 500000000 nanoseconds.
  if (value <= kMillisThreshold && value >= -kMillisThreshold) return {value, 0, 0};
  // Milliseconds far beyond any real date overflow nanoseconds; they wrap
  // around rather than being rejected, and unsigned arithmetic keeps that
  // wrap defined.
  const auto nanos = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) * 1'000'000u);
  return {floorDiv(nanos, kNanosPerSecond), static_cast<std::int32_t>(floorMod(nanos, kNanosPerSecond)), 0};
}

TimePoint timeFromText(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const std::optional<base::IsoFields> fields = base::parseIsoFields(text, kColumnForms);
  return fields ? fromFields(*fields) : zeroTime();
}

std::string formatRfc3339(const TimePoint& time) {
  const std::int64_t local = time.seconds + std::int64_t{time.offsetMinutes} * 60;
  // The day and the second of the day must both round down: seconds -1 without an offset is day -1
  // and second 86399, that is 1969-12-31T23:59:59Z.
  const Civil date = civilFromDays(floorDiv(local, kSecondsPerDay));
  const std::int64_t secondOfDay = floorMod(local, kSecondsPerDay);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", formatYear(date.year), date.month, date.day,
                     secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, formatFraction(time.nanos),
                     formatZone(time.offsetMinutes));
}

}  // namespace tally::store
