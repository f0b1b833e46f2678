// The leaderboard's places and the words for what changed, outside a browser.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { changes, changesText, placeText, ranked } from "../../scripts/board.js";
import { makeFormat } from "../../scripts/format.js";

const entry = (uid, name, points) => ({ uid, name, points });

describe("ranked", () => {
  const cases = [
    ["no ties", [30, 20, 10], [1, 2, 3], [false, false, false]],
    ["two share the top", [30, 30, 10], [1, 1, 3], [true, true, false]],
    ["two share the middle", [30, 20, 20, 10], [1, 2, 2, 4], [false, true, true, false]],
    ["everyone at zero", [0, 0, 0], [1, 1, 1], [true, true, true]],
    ["below zero", [5, -3, -3], [1, 2, 2], [false, true, true]],
    ["out of order", [10, 30, 20], [1, 2, 3], [false, false, false]],
  ];
  for (const [name, points, places, tied] of cases) {
    test(name, () => {
      const board = ranked(points.map((p, i) => entry(i + 1, `p${i + 1}`, p)));
      assert.deepEqual(board.map((e) => e.points), [...points].sort((a, b) => b - a));
      assert.deepEqual(board.map((e) => e.place), places);
      assert.deepEqual(board.map((e) => e.tied), tied);
    });
  }

  test("equal totals keep the service's order", () => {
    assert.deepEqual(ranked([entry(3, "c", 5), entry(1, "a", 5)]).map((e) => e.uid), [3, 1]);
  });

  test("the place in words says when it is shared", () => {
    const board = ranked([entry(1, "a", 5), entry(2, "b", 5), entry(3, "c", 1)]);
    assert.deepEqual(board.map((e) => placeText(e, board.length)), ["place 1 of 3, tied", "place 1 of 3, tied", "place 3 of 3"]);
  });
});

describe("changes", () => {
  const format = makeFormat("en-GB");
  const before = ranked([entry(1, "ann", 10), entry(2, "bo", 5), entry(3, "cy", 0)]);

  test("only who gained, lost or moved is told", () => {
    const after = ranked([entry(1, "ann", 10), entry(2, "bo", 1005), entry(3, "cy", 0)]);
    const changed = changes(before, after);
    assert.deepEqual(changed.map((e) => e.name), ["bo", "ann"]);
    assert.equal(changesText(changed, after.length, 1, format),
      `bo: ${format.points(1005)}, place 1 of 3. You: ${format.points(10)}, place 2 of 3.`);
  });

  test("a tie that begins is a change for both", () => {
    const after = ranked([entry(1, "ann", 10), entry(2, "bo", 10), entry(3, "cy", 0)]);
    assert.deepEqual(changes(before, after).map((e) => [e.name, e.place, e.tied]), [["ann", 1, true], ["bo", 1, true]]);
  });

  test("nothing changed, or nothing to compare with, says nothing", () => {
    assert.deepEqual(changes(before, ranked([entry(2, "bo", 5), entry(1, "ann", 10), entry(3, "cy", 0)])), []);
    assert.deepEqual(changes(null, before), []);
  });
});
