/*
 * Looks for a browser and a system separately, each by a table of markers, and joins what it
 * finds. Only when neither is known does the header's own text reach the label, and then just its
 * first word, cut to length and stripped of unprintable bytes.
 */
#include "auth/device_label.hpp"

#include <array>
#include <utility>

namespace tally::auth {

namespace {

using Names = std::array<std::pair<std::string_view, std::string_view>, 8>;

// Searched in order: every Chromium browser also says "Chrome" and
// "Safari", and Chrome says "Safari", so the more particular come first.
constexpr Names kBrowsers{{{"Edg/", "Edge"},
                           {"OPR/", "Opera"},
                           {"Firefox/", "Firefox"},
                           {"Chromium/", "Chromium"},
                           {"Chrome/", "Chrome"},
                           {"CriOS/", "Chrome"},
                           {"Safari/", "Safari"},
                           {"curl/", "curl"}}};

// Order matters here too: Android headers also say "Linux", and an iPhone's says "like Mac OS X".
constexpr Names kSystems{{{"Android", "Android"},
                          {"iPhone", "iPhone"},
                          {"iPad", "iPad"},
                          {"Windows", "Windows"},
                          {"Mac OS X", "macOS"},
                          {"CrOS", "ChromeOS"},
                          {"Linux", "Linux"},
                          {"FreeBSD", "FreeBSD"}}};

std::string_view firstOf(const Names& names, std::string_view text) {
  // The table's order decides, not the position in the text.
  for (const auto& [marker, name] : names) {
    if (text.find(marker) != std::string_view::npos) return name;
  }
  return {};
}

// The header's first word (up to a space or "/"), printable ASCII only.
std::string firstWord(std::string_view text) {
  std::string word;
  for (const char ch : text) {
    if (ch == ' ' || ch == '/' || word.size() == kMostDeviceLabel) break;
    // Bytes above ASCII fail one test or the other, whether char is signed or not.
    if (ch > ' ' && ch < 0x7f) word += ch;
  }
  return word;
}

}  // namespace

std::string deviceLabel(std::string_view userAgent) {
  const std::string_view browser = firstOf(kBrowsers, userAgent);
  const std::string_view system = firstOf(kSystems, userAgent);
  if (!browser.empty() && !system.empty()) return std::string(browser) + " on " + std::string(system);
  if (!browser.empty()) return std::string(browser);
  if (!system.empty()) return "A browser on " + std::string(system);
  // "MyApp/2.1" gives "MyApp"; a header that starts with a space or "/" gives no word at all.
  std::string word = firstWord(userAgent);
  return word.empty() ? "Unknown device" : word;
}

}  // namespace tally::auth
