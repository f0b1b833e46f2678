/*
 * Turns integer and text column values into seconds since 1970 UTC plus nanoseconds and a zone
 * offset, and formats such a point back as RFC 3339. Text is tried against a fixed list of
 * layouts, each read front to back by a cursor into a set of fields, which are range-checked and
 * then converted to UTC. Calendar arithmetic rounds down rather than toward zero, so that times
 * before 1970 fall on the right day and second.
 */
#include "store/time_point.hpp"

#include "base/ascii.hpp"

#include <array>
#include <chrono>
#include <cstddef>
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

// Reads text front to back; every read either consumes what it expects or
// reports failure, so a layout is a plain sequence of reads.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // On failure neither the text nor `out` changes, which lets readFraction stop at the first
  // non-digit and leave it for readZone.
  bool digits(std::size_t count, int& out) {
    if (text_.size() < count) return false;
    const std::optional<int> value = base::decimalDigits(text_.substr(0, count));
    if (!value) return false;
    out = *value;
    text_.remove_prefix(count);
    return true;
  }

  bool literal(char expected) {
    if (text_.empty() || text_.front() != expected) return false;
    text_.remove_prefix(1);
    return true;
  }

  std::optional<char> peek() const {
    if (text_.empty()) return std::nullopt;
    return text_.front();
  }

  bool atEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

struct Fields {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
  std::int32_t offsetMinutes = 0;
};

enum class Precision { date, minutes, seconds, fraction, fractionAndZone };

bool readDate(Cursor& in, Fields& f) {
  return in.digits(4, f.year) && in.literal('-') && in.digits(2, f.month) && in.literal('-') &&
         in.digits(2, f.day);
}

bool readClock(Cursor& in, char separator, Precision precision, Fields& f) {
  if (!in.literal(separator) || !in.digits(2, f.hour) || !in.literal(':') || !in.digits(2, f.minute)) {
    return false;
  }
  return precision == Precision::minutes || (in.literal(':') && in.digits(2, f.second));
}

// An optional "." and 1 to 9 digits.
bool readFraction(Cursor& in, Fields& f) {
  if (!in.literal('.')) return true;
  int count = 0;
  std::int32_t nanos = 0;
  int digit = 0;
  while (count < 9 && in.digits(1, digit)) {
    nanos = nanos * 10 + digit;
    ++count;
  }
  if (count == 0) return false;
  // Scales the digits to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times to give
  // 500000000. A tenth digit stays unread and makes the layout fail.
  for (int i = count; i < 9; ++i) nanos *= 10;
  f.nanos = nanos;
  return true;
}

bool readZone(Cursor& in, Fields& f) {
  const std::optional<char> sign = in.peek();
  // An empty optional differs from both signs, so the end of the text fails here too, and `*sign`
  // below is read only when there is one.
  if (sign != '+' && sign != '-') return false;
  in.literal(*sign);
  int hours = 0;
  int minutes = 0;
  if (!in.digits(2, hours) || !in.literal(':') || !in.digits(2, minutes) || hours > 23 || minutes > 59) {
    return false;
  }
  f.offsetMinutes = (hours * 60 + minutes) * (*sign == '-' ? -1 : 1);
  return true;
}

bool inRange(const Fields& f) {
  // A parsed year has four digits, well inside <chrono>'s calendar.
  const std::chrono::year_month_day date{std::chrono::year{f.year}, std::chrono::month{static_cast<unsigned>(f.month)},
                                         std::chrono::day{static_cast<unsigned>(f.day)}};
  return date.ok() && f.hour < 24 && f.minute < 60 && f.second < 60;
}

std::optional<Fields> parseLayout(std::string_view text, Precision precision, char separator) {
  Cursor in(text);
  Fields f;
  if (!readDate(in, f)) return std::nullopt;
  if (precision != Precision::date && !readClock(in, separator, precision, f)) return std::nullopt;
  if ((precision == Precision::fraction || precision == Precision::fractionAndZone) && !readFraction(in, f)) {
    return std::nullopt;
  }
  if (precision == Precision::fractionAndZone && !readZone(in, f)) return std::nullopt;
  // Leftover text rejects the layout, so a short layout cannot accept just the front of a longer
  // value.
  if (!in.atEnd() || !inRange(f)) return std::nullopt;
  return f;
}

TimePoint fromFields(const Fields& f) {
  const std::int64_t local =
      daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
  // The fields hold local time, so the offset is subtracted to reach UTC: 14:05:09+02:00 becomes
  // 12:05:09. The offset is kept so that formatRfc3339 can show the local time again.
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
  static constexpr std::array<std::pair<Precision, char>, 9> kLayouts = {{
      {Precision::fractionAndZone, ' '},
      {Precision::fractionAndZone, 'T'},
      {Precision::fraction, ' '},
      {Precision::fraction, 'T'},
      {Precision::seconds, ' '},
      {Precision::seconds, 'T'},
      {Precision::minutes, ' '},
      {Precision::minutes, 'T'},
      {Precision::date, ' '},
  }};
  // The first layout that fits the whole text wins. "2023-07-21 14:05" fails those that require
  // seconds and is taken by the minutes layout with a space.
  for (const auto& [precision, separator] : kLayouts) {
    if (const std::optional<Fields> fields = parseLayout(text, precision, separator)) {
      return fromFields(*fields);
    }
  }
  return zeroTime();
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
