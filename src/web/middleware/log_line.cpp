#include "web/middleware/log_line.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace tally::web {

namespace {

constexpr std::string_view kTag = "[TALLY] ";
constexpr std::string_view kReset = "\033[0m";

void padLeft(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t used = base::countCharacters(text);
  if (used < width) out.append(width - used, ' ');
  out.append(text);
}

void padRight(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t used = base::countCharacters(text);
  out.append(text);
  if (used < width) out.append(width - used, ' ');
}

// ---------------------------------------------------------------------------
// Durations

struct Split {
  std::uint64_t whole;
  std::string fraction;  // "" or "." and digits
};

// `value` split at 10^digits: the digits below go after a decimal point,
// trailing zeros dropped (no point at all when they are all zero).
Split split(std::uint64_t value, int digits) {
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  const std::size_t end = text.find_last_not_of('0');
  if (end == std::string::npos) return {value, {}};
  text.resize(end + 1);
  text.insert(text.begin(), '.');
  return {value, std::move(text)};
}

std::string belowOneSecond(std::uint64_t ns) {
  if (ns == 0) return "0s";
  if (ns < 1'000) return fmt::format("{}ns", ns);
  if (ns < 1'000'000) {
    const Split us = split(ns, 3);
    return fmt::format("{}{}µs", us.whole, us.fraction);
  }
  const Split ms = split(ns, 6);
  return fmt::format("{}{}ms", ms.whole, ms.fraction);
}

std::string fromOneSecond(std::uint64_t ns) {
  const Split s = split(ns, 9);
  const std::uint64_t seconds = s.whole % 60;
  const std::uint64_t minutes = s.whole / 60 % 60;
  const std::uint64_t hours = s.whole / 3600;
  if (hours > 0) return fmt::format("{}h{}m{}{}s", hours, minutes, seconds, s.fraction);
  if (minutes > 0) return fmt::format("{}m{}{}s", minutes, seconds, s.fraction);
  return fmt::format("{}{}s", seconds, s.fraction);
}

// ---------------------------------------------------------------------------
// The line

std::string_view statusColour(int status) noexcept {
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

std::string_view methodColour(std::string_view method) noexcept {
  if (method == "GET") return "\033[97;44m";
  if (method == "POST") return "\033[97;46m";
  if (method == "PUT") return "\033[90;43m";
  if (method == "DELETE") return "\033[97;41m";
  if (method == "PATCH") return "\033[97;42m";
  if (method == "HEAD") return "\033[97;45m";
  if (method == "OPTIONS") return "\033[90;47m";
  return kReset;
}

void appendErrors(std::string& out, const std::vector<RecordedError>* errors) {
  if (errors == nullptr) return;
  int number = 0;
  for (const RecordedError& error : *errors) {
    if (!error.forLog) continue;
    fmt::format_to(std::back_inserter(out), "Error #{:02d}: {}\n", ++number, error.message);
    if (!error.meta.empty()) fmt::format_to(std::back_inserter(out), "     Meta: {}\n", error.meta);
  }
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  // Unsigned, so that the most negative count has a magnitude too.
  const std::uint64_t magnitude =
      count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string text = magnitude < 1'000'000'000 ? belowOneSecond(magnitude) : fromOneSecond(magnitude);
  return count < 0 ? "-" + text : text;
}

std::string formatLocalTime(std::chrono::system_clock::time_point time, std::string_view separator) {
  // localtime_r takes a process-wide lock; a request log line needs it once
  // per second per thread at most. TZ is part of the key so that a process
  // that switches zones (and calls tzset(), as localtime_r requires) is not
  // handed the text of the old zone for the rest of the second. The zone
  // globals that tzset() sets are no key: localtime_r rewrites them under its
  // lock, so reading them here would race with other threads.
  struct Cache {
    std::time_t second = std::numeric_limits<std::time_t>::min();
    std::optional<std::string> zone;
    std::string date;
    std::string clock;
  };
  thread_local Cache cache;

  const std::time_t second = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const char* zone = std::getenv("TZ");
  const bool sameZone = zone == nullptr ? !cache.zone.has_value() : cache.zone == std::string_view(zone);
  if (second != cache.second || !sameZone) {
    std::tm local{};
    if (::localtime_r(&second, &local) == nullptr) return "0000/00/00" + std::string(separator) + "00:00:00";
    cache.date = fmt::format("{:04d}/{:02d}/{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    cache.clock = fmt::format("{:02d}:{:02d}:{:02d}", local.tm_hour, local.tm_min, local.tm_sec);
    cache.second = second;
    cache.zone = zone == nullptr ? std::nullopt : std::optional<std::string>(zone);
  }
  std::string text;
  text.reserve(cache.date.size() + separator.size() + cache.clock.size());
  text.append(cache.date).append(separator).append(cache.clock);
  return text;
}

std::string formatLogLine(const LogEntry& entry, bool colour) {
  const std::string_view reset = colour ? kReset : std::string_view{};
  std::string line;
  line.reserve(128 + entry.path.size() + entry.query.size());

  line.append(kTag).append(formatLocalTime(entry.time, " - ")).append(" |");
  if (colour) line.append(statusColour(entry.status));
  line.push_back(' ');
  padLeft(line, std::to_string(entry.status), 3);
  line.append(" ").append(reset).append("| ");
  padLeft(line, formatDuration(entry.latency), 13);
  line.append(" | ");
  padLeft(line, entry.clientAddress, 15);
  line.append(" |");
  if (colour) line.append(methodColour(entry.method));
  line.push_back(' ');
  padRight(line, entry.method, 7);
  line.append(" ").append(reset).append(" ");
  if (entry.query.empty()) {
    line.append(base::quote(entry.path));
  } else {
    std::string target(entry.path);
    target.append("?").append(entry.query);
    line.append(base::quote(target));
  }
  line.push_back('\n');
  appendErrors(line, entry.errors);
  return line;
}

}  // namespace tally::web
