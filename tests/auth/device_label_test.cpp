/*
 * Checks the short label made from a User-Agent header: browser and system where they are
 * recognised, the bare product name for other clients, and a fixed text when nothing usable is
 * left.
 */
#include "auth/device_label.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tally::auth {
namespace {

TEST(DeviceLabel, NamesTheBrowserAndTheSystemInAFewWords) {
  struct Case {
    const char* userAgent;
    const char* label;
  };
  // Real strings name several products, so the order of matching matters: Edge also says Chrome
  // and Safari, Chrome also says Safari, Android also says Linux, and the iPhone also says Mac OS
  // X. The more specific name has to win.
  const Case cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "Firefox on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36 Edg/131.0.0.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.5 "
       "Safari/605.1.15",
       "Safari on macOS"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.5 Mobile/15E148 Safari/604.1",
       "Safari on iPhone"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Mobile "
       "Safari/537.36",
       "Chrome on Android"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome on Linux"},
      {"curl/7.88.1", "curl"},
      {"Mozilla/5.0 (X11; Linux x86_64) SomethingNew/1.0", "A browser on Linux"},
      {"wrk", "wrk"},
      {"python-requests/2.31 extra words", "python-requests"},
      {"", "Unknown device"},
      {"\x01\x02\x7f", "Unknown device"},
      {"\xc3\xa9t\xc3\xa9/1.0", "t"},
  };
  // The last rows cover odd bytes: control and non-ASCII bytes are dropped, so an accented e on
  // both sides of a t leaves "t" once the version is cut off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userAgent);
    EXPECT_EQ(deviceLabel(c.userAgent), c.label);
  }
  // A product name without a slash is kept whole up to the limit, then cut.
  EXPECT_EQ(deviceLabel(std::string(500, 'x')), std::string(kMostDeviceLabel, 'x')) << "bounded";
}

}  // namespace
}  // namespace tally::auth
