// Which bonus reasons a page of the history asks for, outside a browser.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { bonusLabel, reasonKey, reasonsSpan } from "../../scripts/manage-rules.js";

const row = (uid, tid, time, pointsGained = 5) => ({ uid, tid, time, pointsGained });

describe("reasonsSpan", () => {
  test("spans the bonuses of the rows, newest first or not, with `to` just past the latest", () => {
    const rows = [
      row(1, 0, "2026-12-20T09:00:00.500Z"),
      row(2, 3, "2027-01-01T00:00:00.000Z"),  // a completion outside: not asked for
      row(2, 0, "2026-12-01T23:59:59.999Z"),
      row(1, 0, "2026-12-10T12:00:00.000Z", -3),
    ];
    assert.deepEqual(reasonsSpan(rows), { from: "2026-12-01T23:59:59.999Z", to: "2026-12-20T09:00:00.501Z" });
    assert.deepEqual(reasonsSpan([row(1, 0, "2026-12-31T23:59:59.999Z")]),
      { from: "2026-12-31T23:59:59.999Z", to: "2027-01-01T00:00:00.000Z" }, "one bonus: the span of its millisecond");
  });

  test("asks for nothing without a bonus whose reason is unknown", () => {
    const known = new Map([[reasonKey(1, "2026-12-20T09:00:00.500Z"), "tidy room"]]);
    const cases = [
      { name: "no rows", rows: [] },
      { name: "only completions", rows: [row(1, 2, "2026-12-20T09:00:00.500Z")] },
      { name: "only known bonuses", rows: [row(1, 0, "2026-12-20T09:00:00.500Z")] },
      // The service writes every bonus with its own time; a file made by hand may hold others.
      { name: "a time the service never writes", rows: [row(1, 0, "yesterday"), row(1, 0, "2026-12-20 09:00:00")] },
    ];
    for (const c of cases) assert.equal(reasonsSpan(c.rows, known), null, c.name);
    // The known one is left out of the span of the others.
    assert.deepEqual(reasonsSpan([row(1, 0, "2026-12-20T09:00:00.500Z"), row(2, 0, "2026-12-19T08:00:00.000Z")], known),
      { from: "2026-12-19T08:00:00.000Z", to: "2026-12-19T08:00:00.001Z" });
  });
});

describe("bonusLabel", () => {
  test("names a bonus or a penalty, with its reason when known", () => {
    const reasons = new Map([[reasonKey(1, "t1"), "tidy room"]]);
    assert.equal(bonusLabel(row(1, 0, "t1", 5), reasons), "Bonus: tidy room");
    assert.equal(bonusLabel(row(1, 0, "t1", -5), reasons), "Penalty: tidy room");
    assert.equal(bonusLabel(row(2, 0, "t1", 5), reasons), "Bonus");
  });
});
