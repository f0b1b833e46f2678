/*
 * Runs quote over a table of inputs and compares each whole result, quotation marks included.
 * Visible text comes out unchanged, while controls and invisible code points become escapes. Bytes
 * that form no valid UTF-8 are escaped one by one, so the output still shows exactly what came in.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::base {
namespace {

TEST(Quote, EscapesWhatCannotBeSeen) {
  struct Case {
    const char* name;
    // Not a const char*, because the NUL case passes an explicit length to keep what follows the
    // zero byte.
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain", "/getTasks", R"("/getTasks")"},
      {"quotation mark and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"letter escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"other controls", "\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {"space and tilde", " ~", R"(" ~")"},
      {"two-byte letters", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte letters", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"four-byte symbol", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"arabic letter mark", "\xd8\x9c", R"("\u061c")"},
      {"zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"right-to-left override", "\xe2\x80\xae", R"("\u202e")"},
      {"word joiner", "\xe2\x81\xa0", R"("\u2060")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
      {"supplementary noncharacter", "\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},
      {"language tag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"plane 15 private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"lone invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"truncated sequence", "\xe2\x82x", R"("\xe2\x82x")"},
      {"truncated at the end", "\xc3", R"("\xc3")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace tally::base
