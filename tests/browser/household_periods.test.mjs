// The period switch counts the household's week and month, in its time zone
// and from its first day of the week, whatever zone the browser is in.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, accessibilityViolations, cspViolations, openPage, screenshot, signInThroughThePage, startHousehold,
  stopHousehold,
} from "./harness.mjs";

const WEEKDAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];
// The household at UTC+14 and the browser at UTC-11: a day apart, so that
// the browser's own Monday never gives the household's week.
const HOUSEHOLD_ZONE = "Pacific/Kiritimati";
const BROWSER_ZONE = "Pacific/Pago_Pago";
const NARROW = { viewport: { width: 320, height: 640 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

describe("the household's periods on the page", () => {
  let env;
  let server;
  let browser;
  let demo;
  let periods;
  let monthPoints;

  before(async () => {
    ({ env, server, browser } = await startHousehold());
    demo = await server.signIn(env.demo);
    // The week starts on the household's today, so that it started at most a day ago.
    const today = new Intl.DateTimeFormat("en-US", { timeZone: HOUSEHOLD_ZONE, weekday: "long" }).format(new Date());
    const set = await server.call("POST", "/updateHousehold",
      { timeZone: HOUSEHOLD_ZONE, weekStart: today.toLowerCase() }, demo.cookie);
    assert.equal(set.status, 200);
    assert.ok(WEEKDAYS.includes(set.body.weekStart));
    periods = (await server.call("GET", "/getPeriods", undefined, demo.cookie)).body;
    assert.equal(periods.timeZone, HOUSEHOLD_ZONE);

    // 5 points a minute before the household's week, 7 points within it.
    const users = (await server.call("GET", "/getUsers", undefined, demo.cookie)).body.users;
    const uid = users.find((user) => user.name === MEMBER.name).uid;
    const weekFrom = Date.parse(periods.weekFrom);
    const inside = weekFrom + Math.min(60000, (Date.now() - weekFrom) / 2);
    for (const [time, pointsGained] of [[weekFrom - 60000, 5], [inside, 7]]) {
      const reply = await server.call("POST", "/completeTask",
        { uid, tid: 1, time: new Date(time).toISOString(), pointsGained }, demo.cookie);
      assert.equal(reply.status, 200);
    }
    const month = await server.call("GET", `/getLeaderboard?uid=${uid}&from=${periods.monthFrom}`, undefined, demo.cookie);
    monthPoints = month.body.leaderboard[0].points;
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  for (const [size, options] of [["desktop", {}], ["320 px", NARROW]]) {
    test(`this week and this month are the household's (${size})`, async () => {
      const { context, page, problems } = await openPage(browser, server, { ...options, timezoneId: BROWSER_ZONE });
      try {
        await signInThroughThePage(page, MEMBER);
        const score = page.locator("#score-week");
        await score.filter({ hasText: /^7 points this week, place 1 of \d+\.$/ }).waitFor();
        await screenshot(page, `household-week-${size.replace(/\W+/g, "-")}`);
        await page.getByText("This month").click();
        await score.filter({ hasText: new RegExp(`^${monthPoints} points this month, place 1 of \\d+\\.$`) }).waitFor();
        assert.deepEqual(await cspViolations(page), []);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test("an admin sets the household's zone and week in Manage, and a wrong zone is refused beside its field", async () => {
    for (const [size, options] of [["desktop", {}], ["320 px", NARROW]]) {
      const { context, page, problems } = await openPage(browser, server, { ...options, timezoneId: BROWSER_ZONE });
      try {
        await signInThroughThePage(page, env.demo);
        const zone = page.getByLabel("Time zone (such as Europe/Berlin)");
        // The form shows the settings in force once Manage has loaded.
        await page.waitForFunction((name) => document.getElementById("household-zone")?.value === name, HOUSEHOLD_ZONE);
        await zone.fill("Europe/Berln");
        await page.getByRole("button", { name: "Save zone and week" }).click();
        await page.locator("#household-error").filter({ hasText: "Europe/Berln is not a time zone." }).waitFor();
        assert.equal((await server.call("GET", "/getHousehold", undefined, demo.cookie)).body.timeZone, HOUSEHOLD_ZONE);
        await screenshot(page, `household-refused-${size.replace(/\W+/g, "-")}`);
        assert.deepEqual(await accessibilityViolations(page), [], size);

        await zone.fill("Europe/Berlin");
        await page.getByLabel("Weeks start on").selectOption("sunday");
        await page.getByRole("button", { name: "Save zone and week" }).click();
        await page.locator("#message-text").filter({ hasText: "Counting in Europe/Berlin, weeks from Sunday." }).waitFor();
        assert.deepEqual((await server.call("GET", "/getHousehold", undefined, demo.cookie)).body,
          { timeZone: "Europe/Berlin", weekStart: "sunday" });
        assert.equal(await page.locator("#household-error").textContent(), "");
        assert.deepEqual(await cspViolations(page), []);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
      // The next size starts from the same settings.
      const back = await server.call("POST", "/updateHousehold", { timeZone: HOUSEHOLD_ZONE, weekStart: periods.weekStart },
        demo.cookie);
      assert.equal(back.status, 200);
    }
  });
});
