// The rules the Rewards and Approvals cards show, outside a browser.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { makeFormat } from "../../scripts/format.js";
import {
  canUndoRedemption, declineText, formFromReward, limitPeriodStart, limitPeriodsStart, queue, recentlyDeclined,
  redeemBlock, redemptionUndoLabel, rewardFromForm, rewardNamed, shelfText, shownQueue, spendingText,
} from "../../scripts/rewards-logic.js";

const format = makeFormat("en-GB", "UTC");
const reward = (fields) => ({ id: 1, name: "Screen time", cost: 20, stock: -1, limit: 0, period: "", needsApproval: 0,
  retired: 0, ...fields });
const line = (fields) => ({ id: 1, uid: 1, rewardId: 1, rewardName: "Screen time", cost: 20,
  time: "2026-12-21T08:00:00.000Z", state: "spent", ...fields });

describe("limit periods", () => {
  test("weeks start on Monday and months on the 1st, at midnight UTC, as the service counts them", () => {
    const cases = [
      ["2026-12-21T08:00:00.000Z", "week", "2026-12-21T00:00:00.000Z"],
      ["2026-12-20T23:59:59.999Z", "week", "2026-12-14T00:00:00.000Z"],
      ["2027-01-02T12:00:00.000Z", "week", "2026-12-28T00:00:00.000Z"],
      ["2026-12-21T08:00:00.000Z", "month", "2026-12-01T00:00:00.000Z"],
      ["2026-11-30T23:59:59.999Z", "month", "2026-11-01T00:00:00.000Z"],
    ];
    for (const [now, period, start] of cases) {
      assert.equal(limitPeriodStart(period, new Date(now)).toISOString(), start, `${now} ${period}`);
    }
  });

  test("the lines any limit counts start at the earlier of the week's and the month's start", () => {
    const cases = [
      ["2026-12-21T08:00:00.000Z", "2026-12-01T00:00:00.000Z"],
      ["2027-01-02T12:00:00.000Z", "2026-12-28T00:00:00.000Z"],
      ["2026-06-01T00:00:00.000Z", "2026-06-01T00:00:00.000Z"],
    ];
    for (const [now, start] of cases) assert.equal(limitPeriodsStart(new Date(now)).toISOString(), start, now);
  });
});

describe("limit periods of the household", () => {
  // Pacific/Tongatapu (UTC+13), weeks from Monday: Monday 01:00 there is
  // Sunday 12:00 UTC, the same UTC week as Sunday 23:00 there.
  const periods = { weekFrom: "2024-06-02T11:00:00.000Z", monthFrom: "2024-05-31T11:00:00.000Z" };
  const monday = new Date("2024-06-02T12:00:00.000Z");

  test("the limits count the household's week and month, not UTC's", () => {
    assert.equal(limitPeriodStart("week", monday, periods).toISOString(), periods.weekFrom);
    assert.equal(limitPeriodStart("month", monday, periods).toISOString(), periods.monthFrom);
    assert.equal(limitPeriodsStart(monday, periods).toISOString(), periods.monthFrom);
  });

  test("a redemption of Sunday night in the household leaves Monday's free", () => {
    const weekly = reward({ limit: 1, period: "week" });
    const sundayNight = [line({ time: "2024-06-02T10:00:00.000Z" })];
    assert.equal(redeemBlock(weekly, 100, sundayNight, 1, monday, format, periods), null);
    assert.equal(redeemBlock(weekly, 100, sundayNight, 1, monday, format), "Had once this week already.",
      "in UTC's week the two are one");
    assert.equal(redeemBlock(weekly, 100, [line({ time: "2024-06-02T11:30:00.000Z" })], 1, monday, format, periods),
      "Had once this week already.");
  });
});

describe("redeemBlock", () => {
  const now = new Date("2026-12-23T12:00:00.000Z");
  test("says what stands in the way, in the service's order, and nothing when the way is clear", () => {
    const weekly = reward({ limit: 1, period: "week" });
    const cases = [
      [reward({}), 20, [], null],
      [reward({}), 19, [], "Needs 1 point more."],
      [reward({}), -5, [], "Needs 25 points more."],
      [reward({ retired: 1 }), 100, [], "Not on offer."],
      [reward({ stock: 0 }), 100, [], "None left."],
      [weekly, 100, [line({})], "Had once this week already."],
      [weekly, 100, [line({ state: "declined" })], null],
      [weekly, 100, [line({ state: "undone" })], null],
      [weekly, 100, [line({ uid: 2 })], null],
      [weekly, 100, [line({ time: "2026-12-20T23:59:59.999Z" })], null],
      [reward({ limit: 2, period: "month" }), 100, [line({ state: "pending" }), line({ id: 2 })], "Had twice this month already."],
    ];
    for (const [shelf, balance, lines, expected] of cases) {
      assert.equal(redeemBlock(shelf, balance, lines, 1, now, format), expected, JSON.stringify([shelf, balance, lines]));
    }
  });

  test("the shelf's line names the cost, the stock, the limit and the approval", () => {
    assert.equal(shelfText(reward({}), format), "20 points");
    assert.equal(shelfText(reward({ cost: 1, stock: 3, limit: 1, period: "week", needsApproval: 1 }), format),
      "1 point · 3 left · once a week · needs approval");
  });
});

describe("redemption lines", () => {
  const member = { uid: 1, role: "member" };
  const admin = { uid: 9, role: "admin" };
  test("owners undo within a minute unless approved; admins any line that still counts", () => {
    const at = (iso) => new Date(iso);
    const cases = [
      [line({}), member, "2026-12-21T08:01:00.000Z", true],
      [line({}), member, "2026-12-21T08:01:00.001Z", false],
      [line({}), member, "2026-12-21T08:09:00.000Z", false],
      [line({ uid: 9 }), admin, "2026-12-21T08:09:00.000Z", true],
      [line({ state: "pending" }), member, "2026-12-21T08:00:30.000Z", true],
      [line({ state: "approved" }), member, "2026-12-21T08:01:00.000Z", false],
      [line({ uid: 2 }), member, "2026-12-21T08:01:00.000Z", false],
      [line({ state: "approved" }), admin, "2027-01-01T00:00:00.000Z", true],
      [line({ state: "declined" }), admin, "2026-12-21T08:01:00.000Z", false],
      [line({ state: "undone" }), member, "2026-12-21T08:01:00.000Z", false],
    ];
    for (const [l, user, now, expected] of cases) assert.equal(canUndoRedemption(l, user, at(now)), expected, `${l.state} ${now}`);
  });

  test("a member's Undo says it is there for a minute; an admin's is plain", () => {
    assert.equal(redemptionUndoLabel(member), "Undo (within 1 minute)");
    assert.equal(redemptionUndoLabel(admin), "Undo");
  });

  test("spending reads as a sentence, and the queue is oldest first across both kinds", () => {
    assert.equal(spendingText(line({}), "robin", false, format), "robin spent 20 points on Screen time");
    assert.equal(spendingText(line({ state: "pending", cost: 1 }), "robin", true, format), "You asked to spend 1 point on Screen time");
    // A declined line never spent its points; an undone one did, then got them back.
    assert.equal(spendingText(line({ state: "declined", cost: 30 }), "robin", true, format), "You asked to spend 30 points on Screen time");
    assert.equal(spendingText(line({ state: "undone" }), "robin", true, format), "You spent 20 points on Screen time");
    const waiting = queue(
      [line({ id: 1, state: "pending", time: "2026-12-21T08:02:00.000Z" }), line({ id: 2 })],
      [{ id: 1, uid: 1, tid: 5, points: 10, time: "2026-12-21T08:01:00.000Z", state: "pending" },
        { id: 2, uid: 1, tid: 5, points: 10, time: "2026-12-21T08:00:00.000Z", state: "approved" }],
    );
    assert.deepEqual(waiting.map((w) => `${w.kind} ${w.item.id}`), ["claim 1", "redemption 1"]);
  });
});

describe("shownQueue", () => {
  const pending = (id, hour) => line({ id, state: "pending", time: `2026-12-21T${String(hour).padStart(2, "0")}:00:00.000Z` });
  const claim = (id, hour) => ({ id, uid: 1, tid: 5, points: 10, state: "pending",
    time: `2026-12-21T${String(hour).padStart(2, "0")}:30:00.000Z` });
  const page = (rows, next = null) => ({ rows, next });
  test("shows what the loaded pages cover, oldest first, and whether more wait", () => {
    const cases = [
      ["both whole", page([pending(2, 9), pending(1, 5)]), page([claim(1, 3)]), ["claim 1", "redemption 1", "redemption 2"], false],
      ["redemptions go on: claims older than the oldest line loaded wait",
        page([pending(9, 9), pending(8, 7)], "c"), page([claim(2, 8), claim(1, 3)]), ["redemption 8", "claim 2", "redemption 9"], true],
      ["both go on: the later of the two ends", page([pending(9, 9), pending(8, 4)], "c"),
        page([claim(3, 8), claim(2, 6)], "d"), ["claim 2", "claim 3", "redemption 9"], true],
      ["an empty page with a cursor hides nothing", page([], "c"), page([claim(1, 3)]), ["claim 1"], true],
      ["nothing waits", page([]), page([]), [], false],
    ];
    for (const [name, redemptions, claims, shown, more] of cases) {
      const result = shownQueue(redemptions, claims);
      assert.deepEqual(result.waiting.map((w) => `${w.kind} ${w.item.id}`), shown, name);
      assert.equal(result.more, more, name);
    }
  });
});

describe("rewardFromForm", () => {
  test("takes whole numbers, empty for no end or no limit, and names the field it refuses", () => {
    const base = { name: " Screen time ", cost: "20", stock: "", limit: "", period: "week", needsApproval: false };
    assert.deepEqual(rewardFromForm(base).reward,
      { name: "Screen time", cost: 20, stock: -1, limit: 0, period: "", needsApproval: 0 });
    assert.deepEqual(rewardFromForm({ ...base, stock: "3", limit: "1", needsApproval: true }).reward,
      { name: "Screen time", cost: 20, stock: 3, limit: 1, period: "week", needsApproval: 1 });
    const refused = [
      [{ name: "  " }, "name"], [{ cost: "" }, "cost"], [{ cost: "2.5" }, "cost"], [{ cost: "-1" }, "cost"],
      [{ stock: "-1" }, "stock"], [{ limit: "1001" }, "limit"], [{ limit: "x" }, "limit"],
    ];
    for (const [change, field] of refused) assert.equal(rewardFromForm({ ...base, ...change }).field, field, JSON.stringify(change));
  });
});

describe("declined claims and redemptions", () => {
  const claim = (fields) => ({ id: 1, uid: 1, tid: 5, points: 10, time: "2026-12-20T08:00:00.000Z", state: "declined",
    decidedBy: 9, decidedTime: "2026-12-21T08:00:00.000Z", reason: "", ...fields });

  test("say who declined and why, in plain words, or that no reason was given", () => {
    const cases = [
      [claim({ reason: "Not finished" }), "Declined by sam: “Not finished”."],
      [claim({ reason: "  Not finished  " }), "Declined by sam: “Not finished”."],
      [claim({ reason: "" }), "Declined by sam, with no reason given."],
      [claim({ reason: "   " }), "Declined by sam, with no reason given."],
    ];
    for (const [item, expected] of cases) assert.equal(declineText(item, "sam"), expected, JSON.stringify(item.reason));
  });

  test("one's own from the last week are listed, newest decision first, both kinds together", () => {
    const now = new Date("2026-12-28T08:00:00.000Z");
    const claims = [
      claim({ id: 1 }),                                                  // exactly a week ago: shown
      claim({ id: 2, decidedTime: "2026-12-21T07:59:59.999Z" }),         // older: left out
      claim({ id: 3, uid: 2 }),                                          // someone else's
      claim({ id: 4, state: "approved", decidedTime: "2026-12-27T00:00:00.000Z" }),
      claim({ id: 5, state: "pending", decidedBy: 0, decidedTime: "" }),
      claim({ id: 6, decidedTime: "2026-12-27T00:00:00.000Z" }),
    ];
    const redemptions = [
      line({ id: 7, state: "declined", decidedBy: 9, decidedTime: "2026-12-26T00:00:00.000Z", reason: "" }),
      line({ id: 8, state: "undone", decidedBy: 1, decidedTime: "2026-12-27T12:00:00.000Z", reason: "" }),
    ];
    assert.deepEqual(recentlyDeclined(redemptions, claims, 1, now).map((d) => `${d.kind} ${d.item.id}`),
      ["claim 6", "redemption 7", "claim 1"]);
  });
});

describe("editing a reward", () => {
  test("the form's values of a reward give back the same reward", () => {
    const cases = [
      reward({}),
      reward({ stock: 0 }),
      reward({ stock: 12, limit: 2, period: "month", needsApproval: 1 }),
      reward({ limit: 1, period: "week" }),
    ];
    for (const shelf of cases) {
      const { id, retired, ...fields } = shelf;
      assert.deepEqual(rewardFromForm(formFromReward(shelf)).reward, fields, JSON.stringify(shelf));
    }
    assert.equal(formFromReward(reward({ stock: 0 })).stock, "0", "none left is 0, not empty (no end)");
  });

  test("another reward of the same name is found whatever its case and spaces, never the one edited", () => {
    const shelf = [reward({ id: 1, name: "Ice cream" }), reward({ id: 2, name: "Screen time" })];
    assert.equal(rewardNamed(shelf, "  ice CREAM ")?.id, 1);
    assert.equal(rewardNamed(shelf, "Ice cream", 1), undefined);
    assert.equal(rewardNamed(shelf, "Cake"), undefined);
  });
});
