// Marking activities done, undoing, adding activities, the leaderboard's
// periods and the chart, and the words for every failure of a call.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { MEMBER, cspViolations, openPage, signInThroughThePage, startHousehold, stopHousehold } from "./harness.mjs";

describe("keeping score", () => {
  let env;
  let server;
  let browser;
  let context;
  let page;
  let problems;
  let me;

  const points = () => page.locator("#my-points").textContent();
  const waitForPoints = (n) => page.locator("#my-points").filter({ hasText: new RegExp(`^${n}$`) }).waitFor();
  const historyItems = () => page.locator("#history-list > li");
  const chartImage = () => page.locator("#chart canvas").evaluate((canvas) => canvas.toDataURL());
  const myRank = () => page.locator("#leaderboard-list li.rank-me");
  // Waits for the points of one's own rank to be exactly `n`: a wait for a
  // text within them would be met by an old total that holds it ("107"
  // holds "7").
  const waitForMyRank = (n) => myRank().locator(".rank-points").filter({ hasText: new RegExp(`^${n} points?$`) }).waitFor();
  const storedRows = async () => (await server.call("GET", `/getHistory?uid=${me.uid}`)).body.history ?? [];

  before(async () => {
    ({ env, server, browser } = await startHousehold());
    ({ context, page, problems } = await openPage(browser, server));
    await signInThroughThePage(page, MEMBER);
    me = (await server.signIn(MEMBER)).user;
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  test("a new user starts at zero, with the activities and an empty history", async () => {
    assert.equal(await points(), "0");
    assert.deepEqual(await page.locator("#activity-list .activity-name").allTextContents(), [
      "Wash the dishes", "Take out the rubbish", "Tidy your room", "Walk the dog", "Homework, done and checked",
    ]);
    assert.equal(await page.locator("#history-empty").isVisible(), true);
    assert.equal(await page.locator("#chart-note").textContent(), "No points in this period yet.");
    assert.equal(await myRank().locator(".rank-points").textContent(), "0 points");
  });

  test("marking an activity done changes the points, history, leaderboard and chart", async () => {
    const started = Date.now();
    await page.getByRole("button", { name: "Done: Wash the dishes, 5 points" }).click();
    await waitForPoints(5);
    await page.locator("#message-text").filter({ hasText: "Done: Wash the dishes, 5 points." }).waitFor();
    await historyItems().first().filter({ hasText: "Wash the dishes" }).waitFor();
    assert.equal(await historyItems().first().locator(".entry-who").textContent(), MEMBER.name);
    assert.equal(await historyItems().first().locator(".entry-points").textContent(), "+5");
    // "Now" as the browser's locale says it.
    const now = await page.evaluate(() => new Intl.RelativeTimeFormat(undefined, { numeric: "auto" }).format(0, "second"));
    assert.equal(await historyItems().first().locator("time").textContent(), now);
    await waitForMyRank(5);
    assert.equal(await page.locator("#leaderboard-list li").first().locator(".rank-name").textContent(), `${MEMBER.name} (you)`);
    await page.locator("#chart canvas").waitFor();
    const firstChart = await chartImage();

    await page.getByRole("button", { name: "Done: Walk the dog, 6 points" }).click();
    await waitForPoints(11);
    await waitForMyRank(11);
    await historyItems().first().filter({ hasText: "Walk the dog" }).waitFor();
    let redrawn = await chartImage();
    for (let tries = 0; redrawn === firstChart && tries < 50; tries++) {
      await page.waitForTimeout(100);
      redrawn = await chartImage();
    }
    assert.notEqual(redrawn, firstChart, "the chart was drawn again with the new points");

    // What the page stored: the user's own uid, the activity, its points and an ISO 8601 UTC time.
    const rows = await storedRows();
    assert.deepEqual(rows.map((r) => [r.uid, r.tid, r.pointsGained]), [[me.uid, 1, 5], [me.uid, 4, 6]]);
    for (const row of rows) {
      assert.match(row.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.ok(Date.parse(row.time) >= started - 1000 && Date.parse(row.time) <= Date.now() + 1000);
    }
  });

  test("undo from the history takes the points back and shows the pair as undone", async () => {
    const latest = historyItems().first();
    await latest.getByRole("button", { name: /^Undo Walk the dog by robin/ }).click();
    await waitForPoints(5);
    await waitForMyRank(5);
    await historyItems().first().filter({ hasText: "undid Walk the dog" }).waitFor();

    const reversal = historyItems().nth(0);
    const original = historyItems().nth(1);
    assert.equal(await reversal.locator(".entry-points").textContent(), "−6");
    assert.match(await reversal.getAttribute("class"), /entry-undone/);
    assert.match(await original.getAttribute("class"), /entry-undone/);
    assert.equal(await original.locator(".tag").textContent(), "Undone");
    assert.equal(await original.getByRole("button", { name: /^Undo/ }).count(), 0);
    // The other completion can still be undone.
    assert.equal(await historyItems().nth(2).getByRole("button", { name: /^Undo Wash the dishes/ }).count(), 1);

    const rows = await storedRows();
    assert.deepEqual(rows.at(-1).pointsGained, -6);
    assert.equal(rows.at(-1).tid, 4);
  });

  test("undo from the message right after marking done", async () => {
    await page.getByRole("button", { name: "Done: Tidy your room, 4 points" }).click();
    await waitForPoints(9);
    await page.locator("#message-action").filter({ hasText: "Undo" }).click();
    await waitForPoints(5);
    await historyItems().first().filter({ hasText: "undid Tidy your room" }).waitFor();
    assert.equal((await storedRows()).length, 5);
  });

  test("undo is one rule for every sign of points: a penalty gives its points back, a zero entry pairs too", async () => {
    // Only an admin adds activities; the member's page, looked at again, offers them.
    const admin = await server.signIn(env.demo);
    for (const [name, value] of [["Late for dinner", -5], ["Say thank you", 0]]) {
      assert.equal((await server.call("POST", "/createTask", { name, points: value }, admin.cookie)).status, 200);
    }
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    for (const name of ["Late for dinner", "Say thank you"]) {
      await page.locator("#activity-list .activity-name").filter({ hasText: name }).waitFor();
    }
    const before = Number(await points());

    await page.getByRole("button", { name: "Done: Late for dinner, −5 points" }).click();
    await waitForPoints(before - 5);
    const asked = page.waitForRequest((request) => request.url().endsWith("/undoCompletion"));
    await page.locator("#message-action").filter({ hasText: "Undo" }).click();
    const penalty = (await storedRows()).at(-1);
    // The service is asked to undo the completion itself, named by uid, tid and time.
    assert.deepEqual((await asked).postDataJSON(), { uid: me.uid, tid: penalty.tid, time: penalty.time });
    await waitForPoints(before);
    await page.locator("#message-text").filter({ hasText: "Undone: Late for dinner for you, 5 points given back." }).waitFor();
    const [original, reversal] = (await storedRows()).slice(-2);
    assert.deepEqual([original.pointsGained, reversal.pointsGained, reversal.time], [-5, 5, original.time]);

    // Both rows show undone, neither offers an Undo, and the reversal is no new completion.
    await historyItems().first().filter({ hasText: "undid Late for dinner" }).waitFor();
    const [undid, penaltyItem] = [historyItems().nth(0), historyItems().nth(1)];
    assert.equal(await undid.locator(".entry-points").textContent(), "+5");
    for (const item of [undid, penaltyItem]) {
      assert.match(await item.getAttribute("class"), /entry-undone/);
      assert.equal(await item.getByRole("button", { name: /^Undo/ }).count(), 0);
    }
    assert.equal(await penaltyItem.locator(".tag").textContent(), "Undone");

    // A zero entry can be undone from the history, like any other.
    await page.getByRole("button", { name: "Done: Say thank you, 0 points" }).click();
    await historyItems().first().filter({ hasText: "Say thank you" }).waitFor();
    await historyItems().first().getByRole("button", { name: /^Undo Say thank you by robin/ }).click();
    await page.locator("#message-text").filter({ hasText: "Undone: Say thank you for you, no points changed." }).waitFor();
    await historyItems().first().filter({ hasText: "undid Say thank you" }).waitFor();
    assert.match(await historyItems().nth(1).getAttribute("class"), /entry-undone/);
    assert.equal(await page.locator("#history-list").getByRole("button", { name: /^Undo (Say thank you|Late for dinner)/ }).count(), 0);
    assert.equal(await points(), String(before));
  });

  test("an undo that another tab made first is told, and the history catches up", async () => {
    const other = await context.newPage();
    await other.goto(server.url + "/");
    await page.getByRole("button", { name: "Done: Tidy your room, 4 points" }).click();
    await page.locator("#message-action").filter({ hasText: "Undo" }).waitFor();
    await other.reload();
    const stale = other.locator("#history-list > li").first();
    await stale.getByRole("button", { name: /^Undo Tidy your room/ }).waitFor();

    await page.locator("#message-action").filter({ hasText: "Undo" }).click();
    await page.locator("#message-text").filter({ hasText: "Undone: Tidy your room for you, 4 points taken off." }).waitFor();
    await stale.getByRole("button", { name: /^Undo Tidy your room/ }).click();
    await other.locator("#message-text").filter({ hasText: "That was undone already." }).waitFor();
    await other.locator("#history-list > li").first().filter({ hasText: "undid Tidy your room" }).waitFor();
    assert.equal(await other.locator("#history-list").getByRole("button", { name: /^Undo Tidy your room/ }).count(), 0);
    await other.close();
  });

  test("every refusal of an undo is told in plain words, and nothing changes", async () => {
    const cases = [
      [403, "Only an admin can undo what someone else recorded."],
      [404, "That entry is no longer in the history, so there is nothing to undo."],
      [409, "That was undone already."],
      [422, "That can no longer be undone: only what was recorded in the last 10 minutes can be."],
      [304, "The database is busy, so nothing was saved. Please try again in a moment."],
      [400, "Tally could not read that request."],
      ["network", "Tally cannot be reached. Check your connection and try again."],
    ];
    await page.getByRole("button", { name: "Done: Walk the dog, 6 points" }).click();
    await historyItems().first().filter({ hasText: "Walk the dog" }).waitFor();
    const before = await points();
    const rows = (await storedRows()).length;
    for (const [status, words] of cases) {
      await page.route("**/undoCompletion", (route) =>
        status === "network" ? route.abort("connectionrefused") : route.fulfill({ status, body: "" }));
      await historyItems().first().getByRole("button", { name: /^Undo Walk the dog/ }).click();
      const message = page.locator("#message");
      await message.filter({ hasText: words }).waitFor();
      assert.equal(await message.getAttribute("data-kind"), "error", String(status));
      await page.unroute("**/undoCompletion");
      await page.getByRole("button", { name: "Dismiss message" }).click();
      await message.waitFor({ state: "hidden" });
    }
    assert.equal(await points(), before);
    assert.equal((await storedRows()).length, rows);

    // 401: the session is over, and signing in again carries on.
    await page.route("**/undoCompletion", (route) => route.fulfill({ status: 401, body: "" }));
    await historyItems().first().getByRole("button", { name: /^Undo Walk the dog/ }).click();
    await page.locator("#sign-in-error").filter({ hasText: "Your session has ended. Please sign in again." }).waitFor();
    await page.unroute("**/undoCompletion");
    await signInThroughThePage(page, MEMBER);
    await historyItems().first().getByRole("button", { name: /^Undo Walk the dog/ }).click();
    await page.locator("#message-text").filter({ hasText: "Undone: Walk the dog for you, 6 points taken off." }).waitFor();
    await waitForPoints(Number(before) - 6);
  });

  test("adding an activity lists it, and it can be marked done", async () => {
    // The form checks its fields before anything is sent, for anyone. A
    // member's form suggests, and its button says so; an admin's adds.
    const fill = async (target, name, value, button = "Suggest") => {
      await target.getByLabel("What is to be done").fill(name);
      await target.getByLabel("Points", { exact: true }).fill(value);
      await target.getByRole("button", { name: button, exact: true }).click();
    };
    await fill(page, "", "5");
    await page.locator("#add-error").filter({ hasText: "Say what is to be done." }).waitFor();
    await fill(page, "Water the plants", "2.5");
    await page.locator("#add-error").filter({ hasText: "Points must be a whole number" }).waitFor();

    // A member's new activity is a suggestion: told, and not offered yet.
    const listed = page.locator("#activity-list .activity-name").filter({ hasText: "Water the plants" });
    await fill(page, "Water the plants", "2");
    await page.locator("#message-text").filter({ hasText: "Suggested “Water the plants”; an admin will look at it." }).waitFor();
    assert.equal(await page.locator("#add-error").textContent(), "");
    assert.equal(await page.getByLabel("What is to be done").inputValue(), "");
    assert.equal(await listed.count(), 0);

    // An admin's is offered at once on the admin's page, and on the member's when looked at again.
    const admin = await openPage(browser, server);
    try {
      await signInThroughThePage(admin.page, env.demo);
      await fill(admin.page, "Water the plants", "2", "Add activity");
      await admin.page.locator("#activity-list .activity-name").filter({ hasText: "Water the plants" }).waitFor();
      assert.equal(await admin.page.getByLabel("What is to be done").inputValue(), "");
      assert.deepEqual(admin.problems, []);
    } finally {
      await admin.context.close();
    }
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await listed.waitFor();
    await page.getByRole("button", { name: "Done: Water the plants, 2 points" }).click();
    await waitForPoints(7);
    await historyItems().first().filter({ hasText: "Water the plants" }).waitFor();
  });

  test("the leaderboard's period chooses which completions count", async () => {
    const demo = await server.signIn(env.demo);
    const longAgo = "2025-01-15T12:00:00.000Z";
    for (const [uid, pointsGained] of [[me.uid, 100], [demo.user.uid, 40]]) {
      const reply = await server.call("POST", "/completeTask", { uid, tid: 5, time: longAgo, pointsGained }, demo.cookie);
      assert.equal(reply.status, 200);
    }
    await page.getByText("All time").click();
    await waitForMyRank(107);
    await waitForPoints(107);
    // Where one stands of all time; the header already says who is signed in.
    await page.locator("#score-week").filter({ hasText: "All time: place 1 of 2." }).waitFor();
    assert.deepEqual(await page.locator("#leaderboard-list .rank-name").allTextContents(), [`${MEMBER.name} (you)`, "demo"]);
    assert.equal(await page.locator("#leaderboard-list .rank-points").nth(1).textContent(), "40 points");

    await page.getByText("This month").click();
    await waitForMyRank(7);
    assert.equal(await page.locator("#leaderboard-list .rank-points").nth(1).textContent(), "0 points");
    // "You have" counts everything, whatever the period.
    assert.equal(await points(), "107");
    assert.equal(await page.locator("#score-week").textContent(), "7 points this month, place 1 of 2.");

    // The period radios work by keyboard, as one group.
    await page.getByLabel("This month").focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.getByLabel("All time").isChecked(), true);
    await waitForMyRank(107);
    await page.getByText("This week").click();
  });

  test("an admin records a completion for someone else, who sees it", async () => {
    const admin = await openPage(browser, server);
    await signInThroughThePage(admin.page, env.demo);
    const before = Number(await points());
    await admin.page.getByLabel("Record for").selectOption({ label: MEMBER.name });
    await admin.page.getByRole("button", { name: "Done: Take out the rubbish, 3 points" }).click();
    await admin.page.locator("#message-text").filter({ hasText: `Done: Take out the rubbish for ${MEMBER.name}` }).waitFor();
    await admin.page.locator("#history-list > li").first().filter({ hasText: `${MEMBER.name} Take out the rubbish` }).waitFor();
    assert.equal(await admin.page.locator("#my-points").textContent(), "40");
    assert.deepEqual(admin.problems, []);
    await admin.context.close();

    // Coming back to the page shows it.
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await waitForPoints(before + 3);
    await historyItems().first().filter({ hasText: "Take out the rubbish" }).waitFor();
  });

  test("names from the service are shown as text, never run as markup", async () => {
    const demo = await server.signIn(env.demo);
    const name = '<img src=x onerror="window.__ran=1">Feed <b>the</b> cat & dog';
    assert.equal((await server.call("POST", "/addTask", { name, points: 1 }, demo.cookie)).status, 200);
    await page.reload();
    await page.locator("#activity-list .activity-name").filter({ hasText: "Feed <b>the</b> cat" }).waitFor();
    assert.equal(await page.locator("#activity-list .activity-name").last().textContent(), name);
    assert.equal(await page.locator("#activity-list img, #activity-list b").count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });

  test("every failure of a call is told in plain words, and nothing changes", async () => {
    const cases = [
      [304, "The database is busy, so nothing was saved. Please try again in a moment."],
      [403, "You are not allowed to do that."],
      [500, "Tally had a problem on the server. Please try again later."],
      [404, "Some of Tally's data could not be read. Please tell whoever runs it."],
      ["network", "Tally cannot be reached. Check your connection and try again."],
    ];
    const before = await points();
    for (const [status, words] of cases) {
      await page.route("**/completeTask", (route) =>
        status === "network" ? route.abort("connectionrefused") : route.fulfill({ status, body: "" }));
      await page.getByRole("button", { name: "Done: Wash the dishes, 5 points" }).click();
      const message = page.locator("#message");
      await message.filter({ hasText: words }).waitFor();
      assert.equal(await message.getAttribute("data-kind"), "error", String(status));
      await page.unroute("**/completeTask");
      await page.getByRole("button", { name: "Dismiss message" }).click();
      await message.waitFor({ state: "hidden" });
    }
    assert.equal(await points(), before);
    assert.equal(await page.locator("#sign-in").isVisible(), false);
  });

  test("what an admin recorded for a member offers the member no Undo, and an admin's undo says who undid it", async () => {
    const admin = await server.signIn(env.demo);
    const tasks = (await server.call("GET", "/getTasks")).body.tasks;
    const dog = tasks.find((task) => task.name === "Walk the dog");
    const given = await server.call("POST", "/giveBonus", { uid: me.uid, points: -3, reason: "Rude" }, admin.cookie);
    assert.equal(given.status, 200);
    const recorded = { uid: me.uid, tid: dog.tid, time: new Date().toISOString(), pointsGained: dog.points };
    assert.equal((await server.call("POST", "/completeTask", recorded, admin.cookie)).status, 200);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    const penaltyItem = historyItems().filter({ hasText: "Rude" });
    await penaltyItem.waitFor();
    await historyItems().first().filter({ hasText: "Walk the dog" }).waitFor();
    // Both are the admin's to undo: the member's page offers neither.
    assert.equal(await penaltyItem.getByRole("button", { name: /^Undo/ }).count(), 0);
    assert.equal(await historyItems().first().getByRole("button", { name: /^Undo/ }).count(), 0);
    const refused = await server.call("POST", "/undoCompletion", { uid: me.uid, tid: 0, time: given.body.time }, (await server.signIn(MEMBER)).cookie);
    assert.equal(refused.status, 403, "the service refuses it too");

    const undone = { uid: me.uid, tid: dog.tid, time: recorded.time };
    assert.equal((await server.call("POST", "/undoCompletion", undone, admin.cookie)).status, 200);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    const undid = historyItems().first().filter({ hasText: "undid Walk the dog" });
    await undid.waitFor();
    assert.equal(await undid.locator(".entry-who").textContent(), env.demo.name);
    assert.equal(await undid.locator(".entry-what").textContent(), `undid Walk the dog for ${me.name}`);
  });

  test("nothing went wrong behind the scenes", async () => {
    assert.deepEqual(problems, []);
    assert.deepEqual(await cspViolations(page), []);
    await context.close();
  });
});
