/*
 * Reads the API's settings from environment variables into one ApiSettings. A switch or a metrics
 * list that cannot be understood ends in base::SettingError instead of quietly taking the default.
 * The metrics setting becomes a list of addresses that allows() holds each client against; when it
 * is off there is no list, and no client is allowed.
 */
#include "api/common/settings.hpp"

#include "base/ascii.hpp"
#include "base/environment.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tally::api {

namespace {

// A setting that is on or off: 1, on, true or yes; 0, off, false or no
// (letter case ignored); `fallback` when unset or empty. Throws
// base::SettingError for anything else.
bool envSwitch(const char* name, bool fallback) {
  const std::string value = base::envText(name, "");
  if (value.empty()) return fallback;
  for (const std::string_view on : {"1", "on", "true", "yes"}) {
    if (base::equalsIgnoringCase(value, on)) return true;
  }
  for (const std::string_view off : {"0", "off", "false", "no"}) {
    if (base::equalsIgnoringCase(value, off)) return false;
  }
  throw base::SettingError(
      fmt::format("{}=\"{}\" is neither on (1, on, true, yes) nor off (0, off, false, no)", name, value));
}

}  // namespace

MetricsAccess MetricsAccess::parse(std::string_view setting) {
  const std::string_view trimmed = base::trimWhitespace(setting);
  MetricsAccess access;
  // These words count only as the whole setting; inside a list, "off" is handed on as an entry
  // like an address.
  for (const std::string_view off : {"", "off", "0", "false", "no"}) {
    if (base::equalsIgnoringCase(trimmed, off)) return access;
  }
  std::string list;
  // The bound is <= so that a trailing comma is noticed: "loopback," has size 9, the first round
  // leaves start at 9, and a second round finds the empty entry and throws.
  for (std::size_t start = 0; start <= trimmed.size();) {
    const std::size_t comma = std::min(trimmed.find(',', start), trimmed.size());
    const std::string_view entry = base::trimWhitespace(trimmed.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) throw std::invalid_argument("an empty entry in the list");
    if (!list.empty()) list += ',';
    // One word becomes two entries, as a local client may arrive over IPv4 or IPv6.
    list += base::equalsIgnoringCase(entry, "loopback") ? "127.0.0.0/8,::1" : std::string(entry);
  }
  access.scrapers_ = http::TrustedProxies::parse(list);
  return access;
}

bool MetricsAccess::allows(std::string_view clientAddress) const {
  return scrapers_ && scrapers_->trusts(clientAddress);
}

ApiSettings readApiSettings() {
  ApiSettings s;
  s.sessionIdle = std::chrono::minutes(base::envInteger("TALLY_SESSION_IDLE_MINUTES", 30, 1, 7 * 24 * 60));
  s.sessionLifetime = std::chrono::hours(base::envInteger("TALLY_SESSION_HOURS", 8, 1, 31 * 24));
  s.passwordVerifications =
      static_cast<std::size_t>(base::envInteger("TALLY_PASSWORD_VERIFICATIONS", 4, 1, 64));
  s.cookieSecure = envSwitch("TALLY_COOKIE_SECURE", false);
  try {
    s.metrics = MetricsAccess::parse(base::envText("TALLY_METRICS", ""));
  } catch (const std::invalid_argument& e) {
    // Thrown anew as a SettingError, so that the message names the variable, which parse() does
    // not know.
    throw base::SettingError(
        fmt::format("TALLY_METRICS: {} (use off, loopback, or addresses and CIDR ranges)", e.what()));
  }
  s.historyStreams = static_cast<std::size_t>(base::envInteger("TALLY_HISTORY_STREAMS", 4, 1, 1024));
  // The default is the value ApiSettings itself starts with, so it is kept in one place. The 1 is
  // widened to 64 bits before the shift, since shifting a 32-bit int by 40 is undefined.
  s.readCacheBytes = static_cast<std::size_t>(base::envInteger(
      "TALLY_READ_CACHE_BYTES", static_cast<std::int64_t>(s.readCacheBytes), 0, std::int64_t{1} << 40));
  return s;
}

}  // namespace tally::api
