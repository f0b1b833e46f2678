/*
 * Pins which names are accepted and how they are trimmed, and the exact JSON a refused field is
 * answered with.
 */
#include "api/field_error.hpp"
#include "api/names.hpp"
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
  // This name is 64 characters but 128 bytes, and it must pass: the limit counts characters and
  // not bytes.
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
      {"Feed\xc2\x85the cat", ""},     // NEL, a C1 control
      {"Caf\xc3\xa9 chores", "Caf\xc3\xa9 chores"},
  };
  for (const Case& c : cases) {
    const api::NameCheck check = api::checkName(c.raw);
    // The expected name doubles as the verdict. An accepted name is compared in its trimmed form;
    // a refused one has to come with a problem to show.
    EXPECT_EQ(check.ok(), !c.name.empty()) << c.raw;
    if (check.ok()) {
      EXPECT_EQ(check.name, c.name);
    } else {
      EXPECT_FALSE(check.problem.empty());
    }
  }
}

TEST(FieldError, IsA400NamingTheField) {
  store::Database db;
  const Answer a = callApi([](web::Context& c, store::Database&) { api::refuseField(c, "name", "Give it a name."); },
                           db, "POST");
  EXPECT_EQ(a.status, 400);
  // Compared as a whole, so the order of the keys and the four-space indentation are part of what
  // is fixed here.
  EXPECT_EQ(a.body, "{\n    \"field\": \"name\",\n    \"message\": \"Give it a name.\"\n}");
}

}  // namespace
}  // namespace tally::testing
