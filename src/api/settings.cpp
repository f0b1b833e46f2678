/*
 * Reads the API's settings from environment variables into one ApiSettings. A value that cannot be
 * used ends the reading with an exception, so a caller never gets a half-filled result.
 */
#include "api/settings.hpp"

#include "base/environment.hpp"
#include "base/ascii.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tally::api {

namespace {

// A setting that is on or off: 1, on, true or yes; 0, off, false or no
// (letter case ignored); `fallback` when unset or empty. Throws
// web::SettingError for anything else.
bool envSwitch(const char* name, bool fallback) {
  // The "" fallback makes an unset variable look like an empty one, so both take the caller's
  // default. "Yes" matches "yes" and gives true; "maybe" matches neither list and throws.
  const std::string value = web::envText(name, "");
  if (value.empty()) return fallback;
  for (const std::string_view on : {"1", "on", "true", "yes"}) {
    if (web::equalsIgnoringCase(value, on)) return true;
  }
  for (const std::string_view off : {"0", "off", "false", "no"}) {
    if (web::equalsIgnoringCase(value, off)) return false;
  }
  throw web::SettingError(
      fmt::format("{}=\"{}\" is neither on (1, on, true, yes) nor off (0, off, false, no)", name, value));
}

}  // namespace

ApiSettings readApiSettings() {
  ApiSettings s;
  // The last argument is 10080 minutes, a week.
  s.sessionIdle = std::chrono::minutes(web::envInteger("TALLY_SESSION_IDLE_MINUTES", 30, 1, 7 * 24 * 60));
  s.sessionLifetime = std::chrono::hours(web::envInteger("TALLY_SESSION_HOURS", 8, 1, 31 * 24));
  s.passwordVerifications =
      static_cast<std::size_t>(web::envInteger("TALLY_PASSWORD_VERIFICATIONS", 4, 1, 64));
  s.cookieSecure = envSwitch("TALLY_COOKIE_SECURE", false);
  // The parser reports a bad text as std::invalid_argument; it is thrown again as SettingError so
  // that callers handle one type and the message names the variable.
  try {
    s.metrics = MetricsAccess::parse(web::envText("TALLY_METRICS", ""));
  } catch (const std::invalid_argument& e) {
    throw web::SettingError(fmt::format("TALLY_METRICS: {} (use off, loopback, or addresses and CIDR ranges)",
                                        e.what()));
  }
  s.historyStreams = static_cast<std::size_t>(web::envInteger("TALLY_HISTORY_STREAMS", 4, 1, 1024));
  return s;
}

}  // namespace tally::api
