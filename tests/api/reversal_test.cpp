/*
 * Checks how history rows are matched with the rows that undo them, using lists built in memory.
 * pairReversals gives every row a standing and, where it is paired, the index of its partner;
 * findUndoTarget then uses that pairing to choose the row an undo should act on, and reversalOf
 * builds the row that undoes another. Row order matters throughout, since a reversal pairs only
 * with an earlier row and identical rows are told apart by position alone. The pairing and the
 * rows must therefore belong to the same list.
 */
#include "api/history/reversal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tally::api {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The smallest value has no positive counterpart in 64 bits: negating it would overflow, which is
// undefined for signed integers. Both the pairing and reversalOf have to handle it apart.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Keeps the table rows short; the time is plain text here, so marks such as "t1" serve as well as
// real timestamps.
ledger::Completion row(std::int64_t uid, std::int64_t tid, const char* time, std::int64_t points) {
  return {uid, tid, time, points};
}

// One word per row: "O" open, "rN" reversed by row N, "RN" the reversal of row N.
std::string standings(const std::vector<ledger::Completion>& rows) {
  // The result runs parallel to the rows, so the word at position i describes row i.
  const std::vector<Pairing> pairing = pairReversals(rows);
  std::string out;
  for (const Pairing& p : pairing) {
    if (!out.empty()) out += ' ';
    switch (p.standing) {
      case Standing::open:
        out += "O";
        break;
      case Standing::reversed:
        // The partner is a zero-based row index. A completion followed by its reversal reads "r1
        // R0": row 0 is reversed by row 1, and row 1 is the reversal of row 0.
        out += "r" + std::to_string(p.partner);
        break;
      case Standing::reversal:
        out += "R" + std::to_string(p.partner);
        break;
    }
  }
  return out;
}

// A row first looks for an open earlier row of the same user, activity and time with the negated
// points, taking the latest. With 5, 5, -5 all at t1, row 2 takes row 1 and leaves row 0 open: "O
// r2 R1". Failing that, a negative row may take the latest open positive row of another time. The
// exact match goes first: 5 at t1, 5 at t2, then -5 at t1 gives "r2 O R0", although row 1 is
// nearer.
TEST(PairReversals, Table) {
  struct Case {
    const char* name;
    std::vector<ledger::Completion> rows;
    const char* expected;
  };
  const Case cases[] = {
      {"no rows", {}, ""},
      {"one completion", {row(1, 1, "t1", 5)}, "O"},
      {"a completion and its reversal", {row(1, 1, "t1", 5), row(1, 1, "t1", -5)}, "r1 R0"},
      {"a penalty and its reversal", {row(1, 1, "t1", -2), row(1, 1, "t1", 2)}, "r1 R0"},
      {"a positive row of another time does not reverse a penalty",
       {row(1, 1, "t1", -2), row(1, 1, "t2", 2)},
       "O O"},
      {"two zero rows pair", {row(1, 1, "t1", 0), row(1, 1, "t1", 0)}, "r1 R0"},
      {"a third zero row stands", {row(1, 1, "t1", 0), row(1, 1, "t1", 0), row(1, 1, "t1", 0)}, "r1 R0 O"},
      {"four zero rows are two pairs",
       {row(1, 1, "t1", 0), row(1, 1, "t1", 0), row(1, 1, "t1", 0), row(1, 1, "t1", 0)},
       "r1 R0 r3 R2"},
      {"zero rows of other times stay apart", {row(1, 1, "t1", 0), row(1, 1, "t2", 0)}, "O O"},
      {"repeated identical rows: the latest is reversed first",
       {row(1, 1, "t1", 5), row(1, 1, "t1", 5), row(1, 1, "t1", -5)},
       "O r2 R1"},
      {"repeated identical rows, both reversed",
       {row(1, 1, "t1", 5), row(1, 1, "t1", 5), row(1, 1, "t1", -5), row(1, 1, "t1", -5)},
       "r3 r2 R1 R0"},
      {"a reversal is not reversed again",
       {row(1, 1, "t1", 5), row(1, 1, "t1", -5), row(1, 1, "t1", 5)},
       "r1 R0 O"},
      {"a reversed row is not reversed twice",
       {row(1, 1, "t1", 5), row(1, 1, "t1", -5), row(1, 1, "t1", -5)},
       "r1 R0 O"},
      {"a completion after a pair can be undone in turn",
       {row(1, 1, "t1", 5), row(1, 1, "t1", -5), row(1, 1, "t1", 5), row(1, 1, "t1", -5)},
       "r1 R0 r3 R2"},
      {"other users and activities never pair",
       {row(1, 1, "t1", 5), row(2, 1, "t1", -5), row(1, 2, "t1", -5), row(2, 1, "t1", 5)},
       "O r3 O R1"},
      {"other points never pair", {row(1, 1, "t1", 5), row(1, 1, "t1", -4), row(1, 1, "t1", 5)}, "O O O"},
      {"rows of others in between", {row(1, 1, "t1", 5), row(2, 1, "t1", 5), row(1, 1, "t1", -5)}, "r2 O R0"},

      // Written by the older page, with the time of the undo.
      {"a legacy reversal", {row(1, 1, "t1", 5), row(1, 1, "t2", -5)}, "r1 R0"},
      {"a legacy reversal takes the latest open row",
       {row(1, 1, "t1", 5), row(1, 1, "t2", 5), row(1, 1, "t3", -5)},
       "O r2 R1"},
      {"an exact reversal goes before a later legacy candidate",
       {row(1, 1, "t1", 5), row(1, 1, "t2", 5), row(1, 1, "t1", -5)},
       "r2 O R0"},
      {"a legacy reversal skips a row reversed already",
       {row(1, 1, "t1", 5), row(1, 1, "t2", 5), row(1, 1, "t2", -5), row(1, 1, "t3", -5)},
       "r3 r2 R1 R0"},
      {"a negative row with nothing to reverse stands",
       {row(1, 1, "t1", 5), row(1, 1, "t1", -5), row(1, 1, "t2", -5)},
       "r1 R0 O"},
      {"a legacy reversal needs an earlier row", {row(1, 1, "t2", -5), row(1, 1, "t1", 5)}, "O O"},
      {"a legacy reversal never pairs with another negative row",
       {row(1, 1, "t1", 5), row(1, 1, "t2", -5), row(1, 1, "t3", -5), row(1, 1, "t4", -5)},
       "r1 R0 O O"},
      {"an exact reversal of a standing negative row", {row(1, 1, "t2", -5), row(1, 1, "t2", 5)}, "r1 R0"},

      // The edges of 64 bits.
      {"the largest amount pairs", {row(1, 1, "t1", kMax), row(1, 1, "t1", -kMax)}, "r1 R0"},
      {"the smallest amount has no negation",
       {row(1, 1, "t1", kMin), row(1, 1, "t1", kMin), row(1, 1, "t1", kMax)},
       "O O O"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(standings(c.rows), c.expected);
  }
}

// The kinds none and allUndone differ in whether a row of that user, activity and time exists at
// all. A row that is itself a reversal counts as existing but can't be undone, so asking for the
// time of a legacy reversal gives allUndone.
TEST(FindUndoTarget, Table) {
  using Kind = UndoTarget::Kind;
  struct Case {
    const char* name;
    std::vector<ledger::Completion> rows;
    const char* time;  // of uid 1 and tid 1
    Kind kind;
    // Compared only when the kind is found; the zeros in the other cases are fillers.
    std::size_t index;
  };
  const Case cases[] = {
      {"no rows", {}, "t1", Kind::none, 0},
      {"no row of that time", {row(1, 1, "t1", 5)}, "t2", Kind::none, 0},
      {"no row of that user", {row(2, 1, "t1", 5)}, "t1", Kind::none, 0},
      {"no row of that activity", {row(1, 2, "t1", 5)}, "t1", Kind::none, 0},
      {"the one row", {row(1, 1, "t1", 5)}, "t1", Kind::found, 0},
      {"the latest of identical rows", {row(1, 1, "t1", 5), row(1, 1, "t1", 5)}, "t1", Kind::found, 1},
      {"the open one of identical rows",
       {row(1, 1, "t1", 5), row(1, 1, "t1", 5), row(1, 1, "t1", -5)},
       "t1",
       Kind::found,
       0},
      {"undone already", {row(1, 1, "t1", 5), row(1, 1, "t1", -5)}, "t1", Kind::allUndone, 0},
      {"a zero row and its twin", {row(1, 1, "t1", 0), row(1, 1, "t1", 0)}, "t1", Kind::allUndone, 0},
      {"undone by a legacy reversal", {row(1, 1, "t1", 5), row(1, 1, "t2", -5)}, "t1", Kind::allUndone, 0},
      {"the time of a legacy reversal", {row(1, 1, "t1", 5), row(1, 1, "t2", -5)}, "t2", Kind::allUndone, 0},
      {"a penalty", {row(1, 1, "t1", -2)}, "t1", Kind::found, 0},
      {"the text of the time must match exactly",
       {row(1, 1, "2026-12-20T10:00:00.000Z", 5)},
       "2026-12-20T10:00:00Z",
       Kind::none,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target's index comes from this pairing, so it has to be made from the very rows passed
    // along with it.
    const std::vector<Pairing> pairing = pairReversals(c.rows);
    const UndoTarget target = findUndoTarget(c.rows, pairing, 1, 1, c.time);
    EXPECT_EQ(target.kind, c.kind);
    // For identical rows the latest open one is expected: two fives give index 1, but once a -5
    // has taken row 1 the answer is index 0.
    if (c.kind == Kind::found) {
      EXPECT_EQ(target.index, c.index);
    }
  }
}

TEST(ReversalOf, NegatesThePointsAndKeepsTheRest) {
  // The largest value is the edge that still works, since its negation is one above the smallest
  // value. Zero negates to itself, which is why two equal zero rows form a pair in the table
  // above.
  for (const std::int64_t points : {std::int64_t{5}, std::int64_t{-2}, std::int64_t{0}, kMax}) {
    SCOPED_TRACE(points);
    const std::optional<ledger::Completion> reversal =
        reversalOf(row(3, 4, "2026-12-20T10:00:00.000Z", points));
    // Stops here when there is no reversal, because the lines below dereference the optional.
    ASSERT_TRUE(reversal.has_value());
    EXPECT_EQ(reversal->uid, 3);
    EXPECT_EQ(reversal->tid, 4);
    EXPECT_EQ(reversal->time, "2026-12-20T10:00:00.000Z");
    EXPECT_EQ(reversal->pointsGained, -points);
  }
  // An amount that can't be negated gives no reversal at all, rather than a wrapped or clamped
  // one.
  EXPECT_FALSE(reversalOf(row(3, 4, "t", kMin)).has_value());
}

}  // namespace
}  // namespace tally::api
