#include "api/common/names.hpp"
#include "api/common/refusals.hpp"
#include "base/names.hpp"
#include "support/api_call.hpp"

#include <gtest/gtest.h>

namespace tally::testing {
namespace {

TEST(Names, TrimmedOneToSixtyFourCharactersWithoutControls) {
  struct Case {
    std::string raw;
    std::string name;  // empty: refused
  };
  const std::string sixtyFour(64, 'a');
  const std::string sixtyFourWide = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xc3\xa9";  // é, two bytes each
    return s;
  }();
  const std::vector<Case> cases = {
      {"Feed the cat", "Feed the cat"},
      {"  Feed the cat \t", "Feed the cat"},
      {sixtyFour, sixtyFour},
      {sixtyFourWide, sixtyFourWide},
      {sixtyFour + "a", ""},
      {"", ""},
      {" \t ", ""},
      {"Feed\nthe cat", ""},
      {"Feed\x7fthe cat", ""},
      {"Feed\xc2\x85the cat", ""},  // NEL, a C1 control
      {"Caf\xc3\xa9 chores", "Caf\xc3\xa9 chores"},
      {"Feed the \u202ecat", ""},                    // right-to-left override
      {"Feed\u200bthe cat", ""},                     // zero-width space
      {"Feed\u200dthe cat", ""},                     // zero-width joiner
      {"\ufeffFeed the cat", ""},                    // byte order mark
      {"Feed\u00adthe cat", ""},                     // soft hyphen
      {"Feed\u2028the cat", ""},                     // line separator
      {"Feed the cat\xff", ""},                      // not UTF-8
      {"Feed\xe2\x80the cat", ""},                   // a cut sequence
      {"\u00a0Feed the cat", "\u00a0Feed the cat"},  // a no-break space shows as a space
      {"Zo\u00eb", "Zo\u00eb"},
      {"\u30bf\u30b9\u30af", "\u30bf\u30b9\u30af"},
      {"\U0001F600 smile", "\U0001F600 smile"},
  };
  for (const Case& c : cases) {
    const api::NameCheck check = api::checkName(c.raw);
    EXPECT_EQ(check.ok(), !c.name.empty()) << c.raw;
    if (check.ok()) {
      EXPECT_EQ(check.name, c.name);
    } else {
      EXPECT_FALSE(check.problem.empty());
    }
  }
}

// Two names are one when their keys are equal: normal form C, then case
// folded (fully, so that ß and SS meet), then normal form C again.
TEST(Names, AreTheSameByTheirKeys) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"Ava", "ava", true},
      {"AVA", "ava", true},
      {"Zo\u00eb", "zoe\u0308", true},  // composed and decomposed
      {"ZO\u00cb", "zo\u00eb", true},
      {"Stra\u00dfe", "STRASSE", true},
      {"\u0130stanbul", "i\u0307stanbul", true},  // the dotted capital I folds with its dot
      {"\u212b", "\u00e5", true},                 // the angstrom sign is A with a ring
      {"Zoe", "Zo\u00eb", false},
      {"Ava", "Ava ", false},
      {"Ava", "Eva", false},
      {"\u00c5", "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(base::nameKey(c.a) == base::nameKey(c.b), c.same);
  }
  EXPECT_EQ(base::nameKey("Caf\u00e9"), "caf\u00e9");
  EXPECT_EQ(base::nameKey("not \xff UTF-8"), "not \xff UTF-8") << "ill-formed text is its own key";
}

TEST(FieldError, IsA400NamingTheField) {
  store::Database db;
  const Answer a = callApi(
      [](web::Context& c, store::Database&) { api::refuseField(c, "name", "Give it a name."); }, db, "POST");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\n    \"field\": \"name\",\n    \"message\": \"Give it a name.\"\n}");
}

}  // namespace
}  // namespace tally::testing
