// The lists that grow with use, a page at a time: redemptions, claims,
// suggestions and bonus reasons, against a real file.

#include "api/common/list_page.hpp"
#include "api/history/history_page.hpp"
#include "api/manage/bonuses.hpp"
#include "api/manage/suggestions.hpp"
#include "api/rewards/claims.hpp"
#include "api/rewards/redemptions.hpp"
#include "support/manage_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;
using testing::runSql;

// Runs the parser alone, with no database. A row that expects a refusal only says which field must
// be named: its limit and state are never compared, because the loop moves on before it reaches
// them.
TEST(ParseListQuery, ReadsTheFilterTheStateAndThePageAndNamesWhatItRefuses) {
  static constexpr std::string_view kStates[] = {"pending", "spent"};
  struct Case {
    const char* query;
    const char* refused;  // the field named, or "" for none
    std::int64_t limit;
    const char* state;  // "" for none
  };
  // The limits 1 and 500 pass while 0 and 501 are refused, which pins both ends of the range.
  // Names are percent-decoded, so li%6Dit is read as limit. A bad escape in the unrelated cache
  // parameter does no harm, but the same escape in limit is refused. Giving limit, before, uid or
  // state twice is refused even when both values agree. A cursor needs its dot but may have
  // nothing after it: "12." passes and "12" does not.
  const Case cases[] = {
      {"", "", kDefaultListRows, ""},
      {"limit=1", "", 1, ""},
      {"limit=500&state=spent", "", 500, "spent"},
      {"uid=2&from=2026-12-01&to=2026-12-02T08:00Z&state=pending", "", kDefaultListRows, "pending"},
      {"before=12.&limit=3", "", 3, ""},
      {"before=12.41", "", kDefaultListRows, ""},
      {"cache=%zz&limit=2", "", 2, ""},
      {"li%6Dit=7", "", 7, ""},
      {"limit=0", "limit", 0, ""},
      {"limit=501", "limit", 0, ""},
      {"limit=-1", "limit", 0, ""},
      {"limit=", "limit", 0, ""},
      {"limit=5x", "limit", 0, ""},
      {"limit=%zz", "limit", 0, ""},
      {"limit=2&limit=2", "limit", 0, ""},
      {"before=", "before", 0, ""},
      {"before=12", "before", 0, ""},
      {"before=x.41", "before", 0, ""},
      {"before=1.4", "before", 0, ""},
      {"before=1.41&before=1.41", "before", 0, ""},
      {"uid=robin", "uid", 0, ""},
      {"uid=1&uid=1", "uid", 0, ""},
      {"from=yesterday", "from", 0, ""},
      {"to=2026-13-01", "to", 0, ""},
      {"state=lost", "state", 0, ""},
      {"state=PENDING", "state", 0, ""},
      {"state=spent&state=spent", "state", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ParsedListQuery parsed = parseListQuery(c.query, kStates);
    EXPECT_EQ(parsed.refusal.field, c.refused);
    // An empty name means the query is accepted, so only rows with a name go through the refusal
    // checks.
    if (*c.refused != '\0') {
      EXPECT_EQ(parsed.refusal.status, 400);
      EXPECT_FALSE(parsed.refusal.message.empty());
      continue;
    }
    EXPECT_EQ(parsed.query.page.limit, c.limit);
    // An absent state becomes the empty string, which is how the table writes "none".
    EXPECT_EQ(parsed.query.state.value_or(""), c.state);
  }
  EXPECT_FALSE(parseListQuery("state=lost").refusal) << "a list without states ignores the parameter";
}

// One list: its route, how a test adds its row number `n` (a larger n is
// newer), and how a reply names the rows it lists.
struct ListCase {
  const char* name;
  std::function<void(web::Context&, store::Database&)> handler;
  const char* path;
  // Gives the SQL as text and runs nothing, so that add() can join many rows into one batch.
  std::function<std::string(int n)> insert;
  // The patterns for ids include the opening quote, so a key such as "uid" does not match them.
  const char* label;  // a pattern whose first group is the row's n
};

// Maps n to a minute of its own, with ten hours of sixty minutes to a day: 139 gives day 1 at
// 02:19, and 600 gives day 2 at 00:00. The fields have a fixed width, so the texts sort in the
// order of n. The day passes 31 once n reaches 18600.
std::string timeOf(int n) {
  return fmt::format("2026-12-{:02d}T{:02d}:{:02d}:00.000Z", 1 + n / 600, n / 60 % 10, n % 60);
}

// The order matters: later tests pick a list by its index, 0 for redemptions, 1 for claims and 2
// for suggestions. Every row made here belongs to uid 2 and carries n where the list's label can
// read it back.
std::vector<ListCase> lists() {
  return {
      {"redemptions", getRedemptions, "/getRedemptions",
       [](int n) {
         return fmt::format(
             "INSERT INTO redemptions (id, uid, reward_id, reward_name, cost, time, state) "
             "VALUES ({0}, 2, 1, 'Film', 5, '{1}', 'spent');",
             n, timeOf(n));
       },
       "\"id\": (\\d+)"},
      {"claims", getClaims, "/getClaims",
       [](int n) {
         return fmt::format(
             "INSERT INTO claims (id, uid, activity_id, points, time, state) "
             "VALUES ({0}, 2, 1, 5, '{1}', 'pending');",
             n, timeOf(n));
       },
       "\"id\": (\\d+)"},
      {"suggestions", getSuggestions, "/getSuggestions",
       [](int n) {
         // No state is given, so the row takes the column's default. It has to count as open,
         // since the list leaves out suggestions in other states.
         return fmt::format(
             "INSERT INTO activity_suggestions (id, time, uid, name, points) "
             "VALUES ({0}, '{1}', 2, 'Idea {0}', 1);",
             n, timeOf(n));
       },
       "\"id\": (\\d+)"},
      {"bonus reasons", getBonusReasons, "/getBonusReasons",
       [](int n) {
         // A reason needs two rows that share uid and time: the history row with taskid 0 holds
         // the points, and the bonus_reasons row holds the text. The number is read back from the
         // text, "why 12" giving 12.
         return fmt::format(
             "INSERT INTO history VALUES (2, 0, '{1}', {0});"
             "INSERT INTO bonus_reasons VALUES (2, '{1}', 'why {0}', 1);",
             n, timeOf(n));
       },
       "\"reason\": \"why (\\d+)\""},
  };
}

class ListPages : public testing::ManageTest {
 protected:
  // Asks as an admin with uid 1, while the rows belong to uid 2, so the lists are seen across
  // people. The query comes without its question mark, which is added only when there is something
  // to ask.
  Answer list(const ListCase& l, const std::string& query) {
    return get(routed(l.handler), std::string(l.path) + (query.empty() ? "" : "?" + query),
               sessionOf(1, "tester", "admin"));
  }

  void add(const ListCase& l, int from, int to) {
    std::string sql;
    for (int n = from; n <= to; ++n) sql += l.insert(n);
    runSql(file(), sql);
  }

  static std::vector<int> rows(const ListCase& l, const Answer& a) {
    std::vector<int> out;
    // The regex needs a name of its own: the iterator keeps a pointer to it, so a temporary would
    // be gone before the first step of the loop.
    const std::regex label(l.label);
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), label); it != std::sregex_iterator();
         ++it) {
      out.push_back(std::stoi((*it)[1]));
    }
    return out;
  }

  // Walks every page of `query` with `limit` rows, calling `between` after
  // each page but the last; gives the rows in the order listed.
  std::vector<int> walk(
      const ListCase& l, const std::string& query, int limit, const std::function<void()>& between = [] {}) {
    std::vector<int> seen;
    std::string cursor;
    // The bound turns a cursor that never runs out into a failed comparison instead of a test that
    // hangs.
    for (int pages = 0; pages < 1000; ++pages) {
      // With an empty query the text starts with an ampersand, as in "&limit=3", so these walks
      // also rely on the parser passing over an empty first parameter.
      const Answer a =
          list(l, query + "&limit=" + std::to_string(limit) + (cursor.empty() ? "" : "&before=" + cursor));
      EXPECT_EQ(a.status, 200) << a.body;
      // The method returns a value, so it can't use ASSERT, which needs a void function. It
      // records the failure above and stops here by hand.
      if (a.status != 200) break;
      const std::vector<int> page = rows(l, a);
      EXPECT_LE(page.size(), static_cast<std::size_t>(limit));
      seen.insert(seen.end(), page.begin(), page.end());
      cursor = std::string(a.response.header(kHistoryCursorHeader));
      // No cursor means the last page. Leaving here comes before the check for a full page,
      // because the last one may be short, and before between(), so nothing is added after the
      // walk has ended.
      if (cursor.empty()) break;
      EXPECT_EQ(page.size(), static_cast<std::size_t>(limit)) << "a page that is not the last is full";
      between();
    }
    return seen;
  }

  // Both ends are included: from 5 to 7 gives 7, 6, 5.
  static std::vector<int> newestFirst(int from, int to) {
    std::vector<int> out;
    for (int n = to; n >= from; --n) out.push_back(n);
    return out;
  }
};

TEST_F(ListPages, EachListGoesNewestFirstAPageAtATimeToItsLastPage) {
  for (const ListCase& l : lists()) {
    SCOPED_TRACE(l.name);
    add(l, 1, 7);
    // With seven rows, limit 7 fills one page exactly and must not hand out a cursor to an empty
    // second page. Limit 2 leaves a short last page of one row, and 500 is more than there is.
    for (int limit : {1, 2, 3, 7, 500}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      EXPECT_EQ(walk(l, "", limit), newestFirst(1, 7));
    }
    const Answer first = list(l, "limit=3");
    EXPECT_EQ(rows(l, first), newestFirst(5, 7)) << "the first page";
    const std::string cursor(first.response.header(kHistoryCursorHeader));
    ASSERT_FALSE(cursor.empty());
    const Answer next = list(l, "limit=3&before=" + cursor);
    EXPECT_EQ(rows(l, next), newestFirst(2, 4)) << "the next page, by the cursor";
    const Answer last = list(l, "limit=3&before=" + std::string(next.response.header(kHistoryCursorHeader)));
    EXPECT_EQ(rows(l, last), newestFirst(1, 1)) << "the last page";
    EXPECT_EQ(last.response.header(kHistoryCursorHeader), "") << "no cursor when nothing follows";
    EXPECT_EQ(list(l, "limit=7").response.header(kHistoryCursorHeader), "")
        << "a page that holds the rest ends it";
    // The span includes its start and excludes its end: from row 3 to row 6 gives 5, 4, 3. A limit
    // of 5 is large enough not to cut it.
    EXPECT_EQ(rows(l, list(l, "limit=5&from=" + timeOf(3) + "&to=" + timeOf(6))), newestFirst(3, 5))
        << "the span";
  }
}

TEST_F(ListPages, WithoutParametersAListAnswersItsFirst50RowsAndTheCursor) {
  for (const ListCase& l : lists()) {
    SCOPED_TRACE(l.name);
    // With 120 rows the first fifty are 120 down to 71, the next fifty 70 down to 21, and twenty
    // are still left, so neither page is short.
    add(l, 1, 120);
    const Answer a = list(l, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(rows(l, a), newestFirst(71, 120));
    const std::string cursor(a.response.header(kHistoryCursorHeader));
    EXPECT_EQ(rows(l, list(l, "before=" + cursor)), newestFirst(21, 70))
        << "the cursor alone asks the next 50";
  }
}

// Rows made between two pages (new ones, and for the reasons a bonus
// given at an older time) never make a page skip or repeat a row that was
// there when the walk began.
TEST_F(ListPages, RowsAddedBetweenPagesAreNeitherSkippedNorRepeated) {
  for (const ListCase& l : lists()) {
    SCOPED_TRACE(l.name);
    add(l, 100, 139);
    int added = 0;
    // After each page one row newer than all the others and one older than row 100 are added. Some
    // of the older ones are listed and some are not: page 14 holds 100, 13 and 12, and row 14,
    // added after it, is already behind the cursor. So only rows 100 to 139 must appear, and the
    // others may appear at most once.
    const std::vector<int> during = walk(l, "", 3, [&] {
      ++added;
      add(l, 200 + added, 200 + added);
      add(l, added, added);
    });
    std::map<int, int> times;
    for (const int n : during) ++times[n];
    for (int n = 100; n <= 139; ++n) EXPECT_EQ(times[n], 1) << n;
    for (const auto& [n, count] : times) EXPECT_EQ(count, 1) << n;
  }
}

TEST_F(ListPages, AMalformedParameterIs400NamingItsField) {
  struct Case {
    const char* query;
    const char* field;
  };
  const Case cases[] = {
      {"limit=0", "limit"},    {"limit=501", "limit"},   {"limit=ten", "limit"}, {"limit=2&limit=3", "limit"},
      {"before=zz", "before"}, {"before=1.4", "before"}, {"uid=x", "uid"},       {"from=yesterday", "from"},
      {"to=2026-12-32", "to"}};
  for (const ListCase& l : lists()) {
    add(l, 1, 3);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(l.name) + " " + c.query);
      const Answer a = list(l, c.query);
      EXPECT_EQ(a.status, 400);
      EXPECT_NE(a.body.find(fmt::format("\"field\": \"{}\"", c.field)), std::string::npos) << a.body;
    }
  }
  const Case states[] = {{"state=lost", "state"}, {"state=pending&state=spent", "state"}};
  for (const char* path : {"/getRedemptions", "/getClaims"}) {
    // Character 4 of the path is the first after "/get": R for redemptions, C for claims. These
    // are the two lists that know states, so a bad state is tried on them alone.
    const ListCase l = path[4] == 'R' ? lists()[0] : lists()[1];
    for (const Case& c : states) {
      SCOPED_TRACE(std::string(path) + " " + c.query);
      const Answer a = list(l, c.query);
      EXPECT_EQ(a.status, 400);
      EXPECT_NE(a.body.find("\"field\": \"state\""), std::string::npos) << a.body;
    }
  }
}

TEST_F(ListPages, RedemptionsAndClaimsKeepOnePersonAndOneState) {
  runSql(file(),
         "INSERT INTO redemptions (id, uid, reward_id, reward_name, cost, time, state) VALUES"
         " (1, 2, 1, 'Film', 5, '2026-12-01T00:00:00.000Z', 'pending'), (2, 3, 1, 'Film', 5, "
         "'2026-12-02T00:00:00.000Z', 'pending'),"
         " (3, 2, 1, 'Film', 5, '2026-12-03T00:00:00.000Z', 'spent'), (4, 2, 1, 'Film', 5, "
         "'2026-12-04T00:00:00.000Z', 'pending');"
         "INSERT INTO claims (id, uid, activity_id, points, time, state) VALUES"
         " (1, 2, 1, 5, '2026-12-01T00:00:00.000Z', 'pending'), (2, 3, 1, 5, '2026-12-02T00:00:00.000Z', "
         "'withdrawn'),"
         " (3, 3, 1, 5, '2026-12-03T00:00:00.000Z', 'pending'), (4, 2, 1, 5, '2026-12-04T00:00:00.000Z', "
         "'declined');");
  struct Case {
    std::size_t list;
    const char* query;
    std::vector<int> ids;
  };
  // Claims and redemptions use the same ids with different people and states, so a filter applied
  // to the wrong table shows up. A uid with no rows gives an empty list with status 200, not an
  // error.
  const Case cases[] = {
      {0, "state=pending", {4, 2, 1}},      {0, "uid=2&state=pending", {4, 1}},
      {0, "uid=2&from=2026-12-02", {4, 3}}, {0, "uid=2&state=pending&limit=1", {4}},
      {1, "state=pending", {3, 1}},         {1, "uid=3", {3, 2}},
      {1, "state=withdrawn", {2}},          {1, "uid=9", {}},
  };
  for (const Case& c : cases) {
    const ListCase l = lists()[c.list];
    SCOPED_TRACE(std::string(l.name) + " " + c.query);
    const Answer a = list(l, c.query);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(rows(l, a), c.ids);
  }
  const ListCase redemptions = lists()[0];
  const Answer first = list(redemptions, "uid=2&state=pending&limit=1");
  // The filter has to be sent again along with the cursor. After row 4 the page passes over row 3,
  // which is spent, and row 2, which is another person's, and lands on row 1.
  const Answer next = list(redemptions, "uid=2&state=pending&limit=1&before=" +
                                            std::string(first.response.header(kHistoryCursorHeader)));
  EXPECT_EQ(rows(redemptions, next), std::vector<int>{1}) << "the cursor keeps the filter's rows";
}

TEST_F(ListPages, SuggestionsListTheOpenOnesOnly) {
  runSql(file(),
         "INSERT INTO activity_suggestions (id, time, uid, name, points, state) VALUES"
         " (1, '2026-12-01T00:00:00.000Z', 2, 'A', 1, 'open'), (2, '2026-12-02T00:00:00.000Z', 2, 'B', 1, "
         "'accepted'),"
         " (3, '2026-12-03T00:00:00.000Z', 2, 'C', 1, 'declined'), (4, '2026-12-04T00:00:00.000Z', 2, 'D', "
         "1, 'open');");
  const ListCase l = lists()[2];
  // Pages of one row show that the state is filtered before the limit is applied. Otherwise rows 3
  // and 2 would each use up a page, and walk() would find it short of its limit.
  EXPECT_EQ(walk(l, "", 1), (std::vector<int>{4, 1}));
}

// A bonus and then its undo: the reversal is a second history row at the
// same uid, taskid 0 and time, and the reason is listed once, with the
// bonus's own points.
TEST_F(ListPages, AnUndoneBonusListsItsReasonOnceWithTheBonusPoints) {
  // One undone bonus is positive and the other negative, so picking the points by their sign or
  // size would get one of them wrong. The reversals go in by a later statement, after the bonuses
  // they undo.
  runSql(file(),
         "INSERT INTO history VALUES (2, 0, '2026-12-02T00:00:00.000Z', 7), (3, 0, "
         "'2026-12-03T00:00:00.000Z', -4),"
         " (2, 0, '2026-12-04T00:00:00.000Z', 2);"
         "INSERT INTO history VALUES (2, 0, '2026-12-02T00:00:00.000Z', -7), (3, 0, "
         "'2026-12-03T00:00:00.000Z', 4);"
         "INSERT INTO bonus_reasons VALUES (2, '2026-12-02T00:00:00.000Z', 'tidy room', 1),"
         " (3, '2026-12-03T00:00:00.000Z', 'late', 1), (2, '2026-12-04T00:00:00.000Z', 'kind', 1);");
  const Answer a = get(routed(getBonusReasons), "/getBonusReasons", signedIn());
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> listed;
  // Relies on points coming directly before reason in the reply. Group 1 is the points and group 2
  // the text, and they are put together the other way round, as "late -4".
  const std::regex entry("\"points\": (-?\\d+),\\s*\"reason\": \"([^\"]*)\"");
  for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), entry); it != std::sregex_iterator();
       ++it) {
    listed.push_back((*it)[2].str() + " " + (*it)[1].str());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"kind 2", "late -4", "tidy room 7"})) << a.body;
  // The end of the span leaves out the newest bonus, so the one row of this page is the undone
  // one, and its reversal must not show.
  EXPECT_EQ(get(routed(getBonusReasons), "/getBonusReasons?uid=2&limit=1&to=2026-12-03", signedIn())
                .body.find("-7"),
            std::string::npos);
}

}  // namespace
}  // namespace tally::api
