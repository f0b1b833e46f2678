// The page's rules for undo, periods and running totals, outside a browser.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  UNDO_WINDOW_MS, canUndo, newestFirst, pairUndone, periodStart, seriesBuckets, seriesTotals,
} from "../../scripts/ledger.js";

const row = (uid, tid, time, pointsGained) => ({ uid, tid, time, pointsGained });

// How each row stands after pairing: "o" open, "u" undone by a later row, "R" the reversal.
const standings = (rows) => pairUndone(rows).map((e) => (e.reversal ? "R" : e.undone ? "u" : "o")).join("");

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

  // The same rule for every sign of points; T is one time text, t1 and t9 others.
  const T = "2026-12-21T08:00:00.000Z";
  const cases = [
    ["a penalty is undone by its positive reversal at its own time", [row(1, 1, T, -5), row(1, 1, T, 5)], "uR"],
    ["a zero row is undone by a second identical one", [row(1, 1, T, 0), row(1, 1, T, 0)], "uR"],
    ["a third zero row stands", [row(1, 1, T, 0), row(1, 1, T, 0), row(1, 1, T, 0)], "uRo"],
    ["a positive row at another time reverses nothing", [row(1, 1, "t1", -5), row(1, 1, T, 5)], "oo"],
    ["the same time wins over a later unpaired row", [row(1, 1, T, 5), row(1, 1, "t1", 5), row(1, 1, T, -5)], "uoR"],
    ["of two originals at the same time the latest is undone", [row(1, 1, T, 5), row(1, 1, T, 5), row(1, 1, T, -5)], "ouR"],
    ["a reversal is not reversed in turn", [row(1, 1, T, 5), row(1, 1, T, -5), row(1, 1, T, 5)], "uRo"],
    ["a reversed row is not reversed twice", [row(1, 1, T, 5), row(1, 1, T, -5), row(1, 1, T, -5)], "uRo"],
    ["another user or activity does not pair", [row(1, 1, T, 5), row(2, 1, T, -5), row(1, 2, T, -5)], "ooo"],
    ["an older page's undo at the time of the undo", [row(1, 1, "t1", 5), row(1, 1, "t9", -5)], "uR"],
    ["old and new undos in one history",
      [row(1, 1, "t1", 5), row(1, 1, T, 5), row(1, 1, "t9", -5), row(1, 1, T, -5)], "uuRR"],
    ["a penalty at another time is not undone by the older rule", [row(1, 1, "t1", -5), row(1, 1, "t9", 5)], "oo"],
  ];
  for (const [name, rows, expected] of cases) {
    test(name, () => assert.equal(standings(rows), expected));
  }

  test("of open rows with the same user, activity and time only the latest can be undone first", () => {
    const entries = pairUndone([row(1, 1, T, 5), row(1, 1, T, 3), row(1, 1, "t1", 5)]);
    assert.deepEqual(entries.map((e) => e.shadowed), [true, false, false]);
  });
});

describe("canUndo", () => {
  const now = Date.parse("2026-12-20T10:00:00.000Z");
  const me = { uid: 1, name: "ann", role: "member" };
  const recent = pairUndone([row(1, 1, "2026-12-20T09:55:00.000Z", 5)])[0];
  const at = (offset) => new Date(now + offset).toISOString();

  const cases = [
    ["my completion of 5 minutes ago", recent, me, true],
    ["just inside the window", { ...recent, time: at(-UNDO_WINDOW_MS + 1000) }, me, true],
    ["just outside the window", { ...recent, time: at(-UNDO_WINDOW_MS) }, me, false],
    ["a few minutes ahead of this clock", { ...recent, time: at(5 * 60 * 1000) }, me, true],
    ["too far ahead of this clock", { ...recent, time: at(UNDO_WINDOW_MS) }, me, false],
    ["already undone", { ...recent, undone: true }, me, false],
    ["a reversal", { ...recent, pointsGained: -5, undone: true, reversal: true }, me, false],
    ["a later completion at the same time comes first", { ...recent, shadowed: true }, me, false],
    ["someone else's", { ...recent, uid: 2 }, me, false],
    ["someone else's, for an admin", { ...recent, uid: 2 }, { ...me, role: "admin" }, true],
    ["zero points", { ...recent, pointsGained: 0 }, me, true],
    ["a time that is not a date", { ...recent, time: "yesterday" }, me, false],
    ["nobody signed in", recent, null, false],
    // What a member recorded themselves, and nothing else: an admin's penalty
    // or completion for them is the admin's to undo.
    ["a penalty an admin gave me", { ...recent, tid: 0, pointsGained: -50 }, me, false],
    ["a bonus an admin gave me", { ...recent, tid: 0, pointsGained: 50 }, me, false],
    ["a penalty, for an admin", { ...recent, tid: 0, pointsGained: -50 }, { ...me, role: "admin" }, true],
    ["an admin's completion for me", { ...recent, recordedBy: 7 }, me, false],
    ["an admin's negative completion for me", { ...recent, pointsGained: -50, recordedBy: 7 }, me, false],
    ["an admin's completion for me, for an admin", { ...recent, recordedBy: 7 }, { ...me, role: "admin" }, true],
    ["noted as mine", { ...recent, recordedBy: 1 }, me, true],
    // No note of who recorded it (an older file): a row whose undo would give
    // me points counts as mine only when it is what my own Done records.
    ["a negative row, activity unknown", { ...recent, pointsGained: -5 }, me, false],
    ["a negative row of an activity worth more", { ...recent, pointsGained: -5 }, me, false, [{ tid: 1, points: 5 }]],
    ["my Done of an activity that takes points", { ...recent, pointsGained: -5 }, me, true, [{ tid: 1, points: -5 }]],
  ];
  for (const [name, entry, user, expected, tasks = []] of cases) {
    test(name, () => assert.equal(canUndo(entry, user, now, tasks), expected));
  }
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

describe("seriesTotals", () => {
  const users = [{ uid: 1, name: "ann" }, { uid: 2, name: "bo" }, { uid: 3, name: "cy" }];
  const seconds = (text) => Date.parse(text) / 1000;
  const day = 86400;
  const reply = (series, buckets = 4) => ({ start: "2026-12-14T00:00:00.000Z", step: day, buckets, series });

  test("runs each user's buckets up from zero, one point at each bucket's end, the last cut at now", () => {
    const now = Date.parse("2026-12-17T06:00:00.000Z");
    const totals = seriesTotals(reply([
      { uid: 1, at: [0, 2], points: [5, -5] },
      { uid: 2, at: [1, 2, 3], points: [3, 4, 1] },
      { uid: 9, at: [3], points: [1] },
    ]), users, now);
    const start = seconds("2026-12-14T00:00:00.000Z");
    assert.deepEqual(totals.x, [start, start + day, start + 2 * day, start + 3 * day, now / 1000]);
    assert.deepEqual(totals.series.map((s) => [s.name, s.values]), [
      ["ann", [0, 5, 5, 0, 0]],
      ["bo", [0, 0, 3, 7, 8]],
      ["Removed user 9", [0, 0, 0, 0, 1]],
    ]);
    assert.deepEqual(totals.idle, [{ uid: 3, name: "cy" }]);
  });

  test("a span past now (a row ahead of the clock) keeps its whole last bucket", () => {
    const totals = seriesTotals(reply([{ uid: 1, at: [1], points: [2] }], 2), users,
      Date.parse("2026-12-13T00:00:00.000Z"));
    assert.deepEqual(totals.x.at(-1), seconds("2026-12-16T00:00:00.000Z"));
  });

  test("a user whose points net to zero in a bucket is drawn only if they moved elsewhere", () => {
    const totals = seriesTotals(reply([{ uid: 3, at: [1], points: [0] }, { uid: 1, at: [0], points: [1] }]), users,
      Date.parse("2026-12-20T00:00:00.000Z"));
    assert.deepEqual(totals.series.map((s) => s.name), ["ann"]);
    assert.deepEqual(totals.idle.map((s) => s.name), ["bo", "cy"]);
  });

  test("no one with a row gives no chart", () => {
    for (const empty of [null, reply(null), reply([])]) assert.equal(seriesTotals(empty, users, 0), null);
  });
});

describe("seriesBuckets", () => {
  const cases = [[0, 12], [undefined, 12], [60, 12], [600, 100], [375, 62], [5000, 400]];
  for (const [width, buckets] of cases) {
    test(`${width} pixels: ${buckets} buckets`, () => assert.equal(seriesBuckets(width), buckets));
  }
});
