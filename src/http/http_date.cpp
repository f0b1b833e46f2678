/*
 * Formats and parses the dates used in HTTP headers. Parsing trims the text and tries three
 * layouts in turn, each on its own copy of the cursor, so a failed attempt leaves nothing behind
 * for the next. The readers check only the layout and collect raw numbers in Fields; toTime then
 * checks the ranges and builds the time. Formatting goes the other way and shares the name tables,
 * and the current date is cached per thread.
 */
#include "http/http_date.hpp"

#include "base/ascii.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace tally::http {

namespace {

using namespace std::chrono;

// Sunday must come first: formatHttpDate indexes this table with c_encoding(), where Sunday is 0.
constexpr std::array<std::string_view, 7> kShortDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text being parsed; every reader consumes on success only.
struct Reader {
  std::string_view rest;

  bool literal(std::string_view word) {
    if (!rest.starts_with(word)) return false;
    rest.remove_prefix(word.size());
    return true;
  }

  // Exactly `width` decimal digits.
  std::optional<int> digits(std::size_t width) {
    if (rest.size() < width) return std::nullopt;
    const std::optional<int> value = base::decimalDigits(rest.substr(0, width));
    if (value) rest.remove_prefix(width);
    return value;
  }

  // Two characters, the first a digit or a space, the second a digit.
  std::optional<int> paddedDay() {
    // Both " 6" and "06" give 6; without a leading space two digits are required.
    if (rest.size() < 2 || rest[0] != ' ') return digits(2);
    rest.remove_prefix(1);
    return digits(1);
  }

  template <std::size_t N>
  std::optional<unsigned> oneOf(const std::array<std::string_view, N>& words) {
    // The result is the index in the table, so "Nov" gives 10. Only a prefix is compared, and what
    // follows is left to the caller.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(words[i])) return static_cast<unsigned>(i);
    }
    return std::nullopt;
  }

  // A weekday name from `words` that is not the start of a longer word.
  template <std::size_t N>
  bool weekday(const std::array<std::string_view, N>& words) {
    // Works on a copy, so a rejected name leaves the cursor where it was. With the short names
    // "Sunday" matches "Sun", but the "d" after it causes the refusal. The day name is not
    // compared with the date.
    Reader probe = *this;
    if (!probe.oneOf(words)) return false;
    if (!probe.rest.empty() && probe.rest[0] >= 'a' && probe.rest[0] <= 'z') return false;
    *this = probe;
    return true;
  }
};

struct Fields {
  int year = 0;
  unsigned month = 0;  // 0-based
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool readClock(Reader& in, Fields& f) {
  const auto h = in.digits(2);
  if (!h || !in.literal(":")) return false;
  const auto m = in.digits(2);
  if (!m || !in.literal(":")) return false;
  const auto s = in.digits(2);
  if (!s) return false;
  // The fields are set only once all three numbers are read. Their ranges are left to toTime, so
  // "99:99:99" passes here.
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> readFixdate(Reader in) {
  Fields f;
  if (!in.weekday(kShortDays) || !in.literal(", ")) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || !in.literal(" ")) return std::nullopt;
  const auto month = in.oneOf(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  const auto year = in.digits(4);
  if (!year || !in.literal(" ") || !readClock(in, f) || !in.literal(" GMT") || !in.rest.empty()) {
    return std::nullopt;
  }
  f.day = *day;
  f.month = *month;
  f.year = *year;
  return f;
}

// The year with those last two digits that lies at most 50 years ahead of
// `currentYear` and less than 50 years behind it.
int widenYear(int twoDigits, int currentYear) {
  // With 2024 as the current year, 94 first becomes 2094, which is past 2074, and so 1994; 74
  // stays 2074. With 2080, 10 becomes 2010, which is not after 2030, and so 2110.
  int year = currentYear - currentYear % 100 + twoDigits;
  if (year > currentYear + 50) {
    year -= 100;
  } else if (year <= currentYear - 50) {
    year += 100;
  }
  return year;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Fields> readRfc850(Reader in, int currentYear) {
  Fields f;
  if (!in.weekday(kLongDays) || !in.literal(", ")) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || !in.literal("-")) return std::nullopt;
  const auto month = in.oneOf(kMonths);
  if (!month || !in.literal("-")) return std::nullopt;
  const auto year = in.digits(2);
  if (!year || !in.literal(" ") || !readClock(in, f) || !in.literal(" GMT") || !in.rest.empty()) {
    return std::nullopt;
  }
  f.day = *day;
  f.month = *month;
  f.year = widenYear(*year, currentYear);
  return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> readAsctime(Reader in) {
  // This layout names no zone and puts the year last; the result is treated as UTC like the other
  // two.
  Fields f;
  if (!in.weekday(kShortDays) || !in.literal(" ")) return std::nullopt;
  const auto month = in.oneOf(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  const auto day = in.paddedDay();
  if (!day || !in.literal(" ") || !readClock(in, f) || !in.literal(" ")) return std::nullopt;
  const auto year = in.digits(4);
  if (!year || !in.rest.empty()) return std::nullopt;
  f.day = *day;
  f.month = *month;
  f.year = *year;
  return f;
}

std::optional<sys_seconds> toTime(const Fields& f) {
  // The month goes from 0-based to 1-based here. The ok() check below matters because sys_days
  // would turn 31 February into a day in March.
  const year_month_day date{year{f.year}, month{f.month + 1}, day{static_cast<unsigned>(f.day)}};
  // A leap second (":60") is allowed by the grammar; it counts as the next second.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // Plain addition carries a leap second over: 23:59:60 on 31 December becomes midnight on 1
  // January.
  return sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

}  // namespace

std::string formatHttpDate(sys_seconds time) {
  // Rounding down rather than toward zero keeps the time of day non-negative before 1970: one
  // second before the epoch gives 31 December 1969, 23:59:59.
  const sys_days daysPart = floor<days>(time);
  const year_month_day date{daysPart};
  const hh_mm_ss clock{time - daysPart};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kShortDays[weekday{daysPart}.c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::optional<sys_seconds> parseHttpDate(std::string_view text, int currentYear) {
  const Reader in{base::trimSpaces(text)};
  // The first layout that fits decides. If its date is then impossible, toTime returns nothing and
  // the other layouts are not tried.
  std::optional<Fields> fields = readFixdate(in);
  if (!fields) fields = readRfc850(in, currentYear);
  if (!fields) fields = readAsctime(in);
  if (!fields) return std::nullopt;
  return toTime(*fields);
}

std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  // The current year, taken in UTC, affects only the layout with a two-digit year.
  const year_month_day today{floor<days>(system_clock::now())};
  return parseHttpDate(text, static_cast<int>(today.year()));
}

std::string currentHttpDate() {
  // Each thread has its own cache, so no lock is needed.
  thread_local sys_seconds cachedSecond{};
  thread_local std::string cached;
  const auto now = floor<seconds>(system_clock::now());
  // The empty test covers a thread's first call. Testing for a different second, not a later one,
  // also refreshes the text when the clock is set back.
  if (cached.empty() || now != cachedSecond) {
    cached = formatHttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace tally::http
