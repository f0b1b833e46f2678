/*
 * Decodes in one pass from left to right, so a decoded byte is never read again as an escape:
 * "%2541" gives "%41", not "A".
 */
#include "http/percent.hpp"

#include "base/ascii.hpp"

namespace tally::http {

std::optional<std::string> percentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == Plus::space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Checked before the two digits are read: "%4" has only 2 characters left and fails here.
      if (text.size() - i < 3) return std::nullopt;
      const int high = base::hexDigit(text[i + 1]);
      const int low = base::hexDigit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

}  // namespace tally::http
