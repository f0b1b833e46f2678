// The page's rules for undo, periods and running totals, outside a browser.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  UNDO_WINDOW_MS, canUndo, newestFirst, pairUndone, periodStart, pointsText, reversalOf, runningTotals,
} from "../../scripts/ledger.js";

const row = (uid, tid, time, pointsGained) => ({ uid, tid, time, pointsGained });

describe("pairUndone", () => {
  test("a reversal pairs with the latest earlier unpaired row of the same user, activity and opposite points", () => {
    const rows = [
      row(1, 1, "t1", 5),  // 0: stays
      row(1, 1, "t2", 5),  // 1: undone by 4
      row(2, 1, "t3", 5),  // 2: another user: stays
      row(1, 2, "t4", 5),  // 3: another activity: stays
      row(1, 1, "t5", -5), // 4: reverses 1
      row(1, 1, "t6", -5), // 5: reverses 0
      row(1, 1, "t7", -5), // 6: nothing left to reverse
      row(1, 2, "t8", -3), // 7: other points: nothing to reverse
    ];
    const entries = pairUndone(rows);
    assert.deepEqual(entries.map((e) => e.undone), [true, true, false, false, true, true, false, false]);
    assert.deepEqual(entries.map((e) => e.reversal), [false, false, false, false, true, true, false, false]);
    assert.deepEqual(entries.map((e) => e.index), [0, 1, 2, 3, 4, 5, 6, 7]);
  });

  test("a reversal never pairs with a later row, and an undone row is not undone twice", () => {
    const entries = pairUndone([row(1, 1, "t1", -5), row(1, 1, "t2", 5), row(1, 1, "t3", -5), row(1, 1, "t4", -5)]);
    assert.deepEqual(entries.map((e) => e.undone), [false, true, true, false]);
  });
});

describe("canUndo", () => {
  const now = Date.parse("2026-12-20T10:00:00.000Z");
  const me = { uid: 1, name: "ann", role: "member" };
  const recent = { ...row(1, 1, "2026-12-20T09:55:00.000Z", 5), undone: false };

  const cases = [
    ["my completion of 5 minutes ago", recent, me, true],
    ["just inside the window", { ...recent, time: new Date(now - UNDO_WINDOW_MS + 1000).toISOString() }, me, true],
    ["just outside the window", { ...recent, time: new Date(now - UNDO_WINDOW_MS).toISOString() }, me, false],
    ["already undone", { ...recent, undone: true }, me, false],
    ["someone else's", { ...recent, uid: 2 }, me, false],
    ["someone else's, for an admin", { ...recent, uid: 2 }, { ...me, role: "admin" }, true],
    ["a reversal itself", { ...recent, pointsGained: -5 }, me, false],
    ["zero points", { ...recent, pointsGained: 0 }, me, false],
    ["a time that is not a date", { ...recent, time: "yesterday" }, me, false],
    ["nobody signed in", recent, null, false],
  ];
  for (const [name, entry, user, expected] of cases) {
    test(name, () => assert.equal(canUndo(entry, user, now), expected));
  }

  test("the reversal negates the points at the time given", () => {
    assert.deepEqual(reversalOf(recent, now), row(1, 1, "2026-12-20T10:00:00.000Z", -5));
  });
});

test("newestFirst orders by time, then the later recorded first, with unreadable times last", () => {
  const entries = pairUndone([
    row(1, 1, "2026-12-20T09:00:00.000Z", 1),
    row(1, 1, "not a time", 2),
    row(1, 1, "2026-12-20T10:00:00.000Z", 3),
    row(1, 1, "2026-12-20T09:00:00.000Z", 4),
  ]);
  assert.deepEqual(newestFirst(entries).map((e) => e.pointsGained), [3, 4, 1, 2]);
});

describe("periodStart", () => {
  // Local times, so that the test holds in any time zone.
  const wednesday = new Date(2026, 11, 16, 15, 30).getTime();
  test("a week starts on Monday at midnight", () => {
    assert.equal(periodStart("week", wednesday), new Date(2026, 11, 14).toISOString());
  });
  test("on a Sunday the week began six days before", () => {
    assert.equal(periodStart("week", new Date(2026, 11, 20, 23, 59).getTime()), new Date(2026, 11, 14).toISOString());
  });
  test("a month starts on the first", () => {
    assert.equal(periodStart("month", wednesday), new Date(2026, 11, 1).toISOString());
  });
  test("all time has no start", () => assert.equal(periodStart("all", wednesday), null));
});

describe("runningTotals", () => {
  const users = [{ uid: 1, name: "ann" }, { uid: 2, name: "bo" }];
  const now = Date.parse("2026-12-20T12:00:00.000Z");

  test("adds up each user's points in time order, from the period's start to now", () => {
    const totals = runningTotals(
      [
        row(2, 1, "2026-12-16T10:00:00.000Z", 3),
        row(1, 1, "2026-12-15T10:00:00.000Z", 5),
        row(1, 1, "2026-12-16T10:00:00.000Z", -5),
        row(9, 1, "2026-12-17T10:00:00.000Z", 1),
        row(1, 1, "never", 100),
      ],
      users, "2026-12-14T00:00:00.000Z", now,
    );
    const seconds = (text) => Date.parse(text) / 1000;
    assert.deepEqual(totals.x, [
      seconds("2026-12-14T00:00:00.000Z"), seconds("2026-12-15T10:00:00.000Z"), seconds("2026-12-16T10:00:00.000Z"),
      seconds("2026-12-17T10:00:00.000Z"), now / 1000,
    ]);
    assert.deepEqual(totals.series.map((s) => [s.name, s.values]), [
      ["ann", [0, 5, 0, 0, 0]],
      ["bo", [0, 0, 3, 3, 3]],
      ["User 9", [0, 0, 0, 1, 1]],
    ]);
  });

  test("nothing with a readable time gives no chart", () => {
    assert.equal(runningTotals([], users, null, now), null);
    assert.equal(runningTotals([row(1, 1, "", 5)], users, null, now), null);
  });
});

test("pointsText says point or points", () => {
  assert.deepEqual([1, 5, 0, -1, -3].map(pointsText), ["1 point", "5 points", "0 points", "−1 point", "−3 points"]);
});
