// Which bonus reasons a page of the history asks for, outside a browser.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { makeFormat } from "../../scripts/format.js";
import {
  bonusLabel, linkOwnerWords, newLinkEffect, reasonKey, reasonsSpan, sessionTimesText,
} from "../../scripts/manage-rules.js";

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

describe("sign-in links", () => {
  test("a new link says before it is made that the password and sessions end now", () => {
    const kim = { uid: 4, name: "Kim" };
    assert.match(newLinkEffect(kim, 1), /^Kim's password stops working and they are signed out everywhere/);
    assert.match(newLinkEffect(kim, 4), /^Your password stops working and you are signed out everywhere, this browser too/);
  });

  test("the choose-password page names the account and the name to sign in with", () => {
    const words = linkOwnerWords("Kim");
    assert.equal(words.map((part) => part.text).join(""),
      "This link is for the account of Kim. You will sign in with the name Kim and the password you choose here.");
    assert.deepEqual(words.filter((part) => part.name).map((part) => part.text), ["Kim", "Kim"]);
  });
});

describe("sessionTimesText", () => {
  test("two sessions of one kind of browser tell apart by when they signed in", () => {
    // Compared with what Intl itself writes, whatever this machine's locale data.
    const format = makeFormat("en-GB", "UTC");
    const now = Date.parse("2026-12-21T12:00:00.000Z");
    const texts = ["2026-12-19T08:00:00.000Z", "2026-12-20T18:30:00.000Z"].map((started) =>
      sessionTimesText({ started, lastUse: "2026-12-21T12:00:00.000Z" }, format, now));
    assert.notEqual(texts[0], texts[1]);
    assert.equal(texts[0], `signed in ${format.when("2026-12-19T08:00:00.000Z", now)} · last used ${format.when("2026-12-21T12:00:00.000Z", now)}`);
  });
});
