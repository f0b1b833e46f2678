#pragma once

#include <string>
#include <string_view>

namespace tally::auth {

// The most characters a device label has.
inline constexpr std::size_t kMostDeviceLabel = 40;

// A short label for the browser that sent `userAgent`, for a person to tell
// their sessions apart: "Firefox on Linux", "Safari on iPhone", "curl".
// A browser or system it does not know is named by the header's first word,
// printable ASCII only, at most kMostDeviceLabel characters; an empty or
// unprintable header gives "Unknown device". Never fails.
std::string deviceLabel(std::string_view userAgent);

}  // namespace tally::auth
