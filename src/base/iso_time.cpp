/*
 * Turns ISO 8601 text into checked fields, the fields into a UTC instant, and an instant back into
 * one fixed-width text. The small readers share a cursor, `at`, and move it past what they accept,
 * so they must run in the grammar's order. parseInstant builds on parseIsoFields, and
 * canonicalTime passes parseInstant's result to isoText.
 */
#include "base/iso_time.hpp"

#include "base/ascii.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace tally::base {
namespace {

// Reads exactly `width` decimal digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  // Testing `at` first keeps the unsigned subtraction from wrapping round.
  if (at > text.size() || text.size() - at < width) return std::nullopt;
  const std::optional<int> value = base::decimalDigits(text.substr(at, width));
  if (value) at += width;
  return value;
}

// Leaves `at` alone on a mismatch, so a caller can probe for an optional part such as the seconds.
bool take(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

// The nanoseconds of a fraction of 1 to 9 digits after the decimal point.
std::optional<std::int32_t> fraction(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  const std::size_t length = at - start;
  if (length < 1 || length > 9) return std::nullopt;
  std::int32_t value = 0;
  // Pads to nine places: "25" gives 250000000, and the largest result, 999999999, still fits in 32
  // bits.
  for (std::size_t i = 0; i < 9; ++i) value = value * 10 + (i < length ? text[start + i] - '0' : 0);
  return value;
}

// Gives minutes east of UTC. The sign covers hours and minutes together: "-05:30" is -(5 * 60 +
// 30) = -330.
std::optional<std::int32_t> offset(std::string_view text, std::size_t& at, bool zulu) {
  if (zulu && take(text, at, 'Z')) return 0;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const int sign = text[at++] == '-' ? -1 : 1;
  const auto hours = digits(text, at, 2);
  if (!hours || !take(text, at, ':')) return std::nullopt;
  const auto minutes = digits(text, at, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 60 + *minutes);
}

// Reads HH:MM[:SS[.fraction]][offset] into `f`, to the end of `text`.
bool readTimeOfDay(std::string_view text, std::size_t& at, const IsoForms& forms, IsoFields& f) {
  const auto hour = digits(text, at, 2);
  if (!hour || !take(text, at, ':')) return false;
  const auto minute = digits(text, at, 2);
  if (!minute) return false;
  f.hour = *hour;
  f.minute = *minute;
  const bool withSeconds = take(text, at, ':');
  if (withSeconds) {
    const auto second = digits(text, at, 2);
    if (!second) return false;
    f.second = *second;
    if (take(text, at, '.')) {
      const auto nanos = fraction(text, at);
      if (!nanos) return false;
      f.nanos = *nanos;
    }
  }
  if (at < text.size()) {
    if (!withSeconds && !forms.offsetAfterMinutes) return false;
    const auto minutes = offset(text, at, forms.zulu);
    if (!minutes) return false;
    f.offsetMinutes = *minutes;
  }
  // Two digits can read as high as 99, so the ranges are checked here; the `at` test refuses text
  // left after an offset, as in "10:30Zx".
  return at == text.size() && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

}  // namespace

std::optional<IsoFields> parseIsoFields(std::string_view text, IsoForms forms) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y || !take(text, at, '-')) return std::nullopt;
  const auto m = digits(text, at, 2);
  if (!m || !take(text, at, '-')) return std::nullopt;
  const auto d = digits(text, at, 2);
  if (!d) return std::nullopt;
  // ok() knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes.
  if (!year_month_day{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}}.ok()) {
    return std::nullopt;
  }
  IsoFields f;
  f.year = *y;
  f.month = *m;
  f.day = *d;
  if (at == text.size()) return f;
  if (forms.separators.find(text[at]) == std::string_view::npos) return std::nullopt;
  ++at;
  if (!readTimeOfDay(text, at, forms, f)) return std::nullopt;
  return f;
}

std::optional<Instant> parseInstant(std::string_view text) {
  using namespace std::chrono;
  const std::optional<IsoFields> f = parseIsoFields(text);
  if (!f) return std::nullopt;
  const year_month_day date{year{f->year}, month{static_cast<unsigned>(f->month)},
                            day{static_cast<unsigned>(f->day)}};
  // Clocks east of UTC run ahead of it, so the offset is subtracted: 00:30+02:00 is 22:30 UTC on
  // the day before.
  const Instant instant = sys_days{date} + hours{f->hour} + minutes{f->minute} + seconds{f->second} +
                          milliseconds{f->nanos / 1'000'000} - minutes{f->offsetMinutes};
  const year_month_day utc{floor<days>(instant)};
  // Checked after the offset is applied, which can carry a four-digit year out of range:
  // 9999-12-31T23:30-01:00 falls in year 10000.
  if (utc.year() < year{0} || utc.year() > year{9999}) return std::nullopt;
  return instant;
}

std::optional<std::string> canonicalTime(std::string_view text) {
  using namespace std::chrono;
  const std::optional<Instant> instant = parseInstant(text);
  if (!instant) return std::nullopt;
  return isoText(*instant);
}

std::string isoText(std::chrono::system_clock::time_point time) {
  // floor picks the earlier millisecond even before 1970, where a duration_cast would round
  // towards zero.
  return isoText(std::chrono::floor<std::chrono::milliseconds>(time));
}

std::string isoText(Instant instant) {
  using namespace std::chrono;
  // floor keeps the time of day non-negative before 1970: -1 ms becomes day -1 at 23:59:59.999.
  const sys_days day = floor<days>(instant);
  const year_month_day utc{day};
  const hh_mm_ss clock{instant - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(utc.year()),
                     static_cast<unsigned>(utc.month()), static_cast<unsigned>(utc.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

}  // namespace tally::base
