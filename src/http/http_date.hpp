#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tally::http {

// "Sun, 06 Nov 1994 08:49:37 GMT": the preferred date form of HTTP headers.
// The time is cut to whole seconds.
std::string formatHttpDate(std::chrono::sys_seconds time);

// The Date header for a reply made now: formatHttpDate of the system clock,
// formatted once a second per thread.
std::string currentHttpDate();

// Reads an HTTP date in any of the three forms a recipient must accept:
//   "Sun, 06 Nov 1994 08:49:37 GMT"   (the preferred form)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  (obsolete; the two-digit year is the one
//                                      at most 50 years after `currentYear`
//                                      and less than 50 years before it)
//   "Sun Nov  6 08:49:37 1994"        (obsolete C library form)
// Surrounding spaces and tabs are allowed. The weekday must be a valid name
// but is not checked against the date. Anything else, or a date or time out
// of range, gives nothing.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text, int currentYear);
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace tally::http
