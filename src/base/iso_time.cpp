#include "base/iso_time.hpp"

#include "base/ascii.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace tally::base {
namespace {

// Reads exactly `width` decimal digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  if (at > text.size() || text.size() - at < width) return std::nullopt;
  const std::optional<int> value = base::decimalDigits(text.substr(at, width));
  if (value) at += width;
  return value;
}

bool take(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int offsetMinutes = 0;  // east of UTC
};

// The milliseconds of a fraction of 1 to 9 digits after the decimal point.
std::optional<int> fraction(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  const std::size_t length = at - start;
  if (length < 1 || length > 9) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < 3; ++i) value = value * 10 + (i < length ? text[start + i] - '0' : 0);
  return value;
}

std::optional<int> offset(std::string_view text, std::size_t& at) {
  if (take(text, at, 'Z')) return 0;
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
  const int sign = text[at++] == '-' ? -1 : 1;
  const auto hours = digits(text, at, 2);
  if (!hours || !take(text, at, ':')) return std::nullopt;
  const auto minutes = digits(text, at, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * (*hours * 60 + *minutes);
}

std::optional<TimeOfDay> timeOfDay(std::string_view text, std::size_t& at) {
  TimeOfDay t;
  const auto hour = digits(text, at, 2);
  if (!hour || !take(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute) return std::nullopt;
  t.hour = *hour;
  t.minute = *minute;
  if (take(text, at, ':')) {
    const auto second = digits(text, at, 2);
    if (!second) return std::nullopt;
    t.second = *second;
    if (take(text, at, '.')) {
      const auto milliseconds = fraction(text, at);
      if (!milliseconds) return std::nullopt;
      t.millisecond = *milliseconds;
    }
  }
  if (at < text.size()) {
    const auto minutes = offset(text, at);
    if (!minutes) return std::nullopt;
    t.offsetMinutes = *minutes;
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

}  // namespace

std::optional<Instant> parseInstant(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y || !take(text, at, '-')) return std::nullopt;
  const auto m = digits(text, at, 2);
  if (!m || !take(text, at, '-')) return std::nullopt;
  const auto d = digits(text, at, 2);
  if (!d) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  TimeOfDay t;
  if (at < text.size()) {
    if (!take(text, at, 'T')) return std::nullopt;
    const auto parsed = timeOfDay(text, at);
    if (!parsed || at != text.size()) return std::nullopt;
    t = *parsed;
  }
  const Instant instant = sys_days{date} + hours{t.hour} + minutes{t.minute} + seconds{t.second} +
                          milliseconds{t.millisecond} - minutes{t.offsetMinutes};
  const year_month_day utc{floor<days>(instant)};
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
  return isoText(std::chrono::floor<std::chrono::milliseconds>(time));
}

std::string isoText(Instant instant) {
  using namespace std::chrono;
  const sys_days day = floor<days>(instant);
  const year_month_day utc{day};
  const hh_mm_ss clock{instant - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(utc.year()),
                     static_cast<unsigned>(utc.month()), static_cast<unsigned>(utc.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

}  // namespace tally::base
