// The leaderboard and the chart for screen readers and in other locales:
// shared places for equal totals, what changed told without re-reading the
// board, the chart's totals as a table, and numbers and dates (the chart's
// axes too) as the browser's locale writes them.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { MEMBER, addUser, openPage, signInThroughThePage, startHousehold, stopHousehold } from "./harness.mjs";

const SAM = { name: "sam", password: "sam's own password", role: "member" };

// Keeps every text drawn on a canvas (the chart's axes) in window.__drawn.
function recordCanvasTexts() {
  window.__drawn = [];
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
    window.__drawn.push(String(text));
    return fillText.call(this, text, ...rest);
  };
}
const flat = (text) => text.replace(/\s+/g, " ").trim();

describe("the leaderboard and the chart", () => {
  let env;
  let server;
  let browser;
  let context;
  let page;
  let problems;
  let demo;
  let uids;

  // The demo user (an admin) records `points` for `name` a minute ago.
  async function record(name, points, time = new Date(Date.now() - 60000).toISOString()) {
    const reply = await server.call("POST", "/completeTask", { uid: uids[name], tid: 1, time, pointsGained: points }, demo.cookie);
    assert.equal(reply.status, 200);
  }

  before(async () => {
    ({ env, server, browser } = await startHousehold((workdir) => addUser(workdir, SAM)));
    demo = await server.signIn(env.demo);
    const users = (await server.call("GET", "/getUsers", undefined, demo.cookie)).body.users;
    uids = Object.fromEntries(users.map((user) => [user.name, user.uid]));
    await record(MEMBER.name, 10);
    await record("demo", 10);
    await record("sam", 3);
    ({ context, page, problems } = await openPage(browser, server));
    await signInThroughThePage(page, MEMBER);
    await page.locator("#leaderboard-list li").nth(2).waitFor();
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  test("equal totals share a place, and the next total comes after all of them", async () => {
    const rows = page.locator("#leaderboard-list li");
    const shown = await rows.locator(".rank-place").evaluateAll((places) => places.map((place) =>
      [...place.childNodes].filter((node) => !node.classList?.contains("visually-hidden")).map((node) => node.textContent).join("")));
    assert.deepEqual(shown, ["1", "1", "3"]);
    // What a screen reader reads, hidden words included.
    assert.deepEqual((await rows.allTextContents()).map(flat).sort(), [
      "Place 1, tied: demo 10 points",
      "Place 1, tied: robin (you) 10 points",
      "Place 3 sam 3 points",
    ]);
    assert.equal(await page.locator("#score-week").textContent(), "10 points this week, place 1 of 3, tied.");
  });

  test("a change is announced on its own, not by re-reading the whole board", async () => {
    const inLiveRegion = await page.locator("#leaderboard-list").evaluate(
      (list) => list.closest('[aria-live], [role="status"], [role="log"], [role="alert"]') !== null);
    assert.equal(inLiveRegion, false, "the board is not a live region");

    const news = page.locator("#leaderboard-news");
    assert.equal(await news.getAttribute("role"), "status");
    await page.getByRole("button", { name: "Done: Wash the dishes, 5 points" }).click();
    await news.filter({ hasText: /./ }).waitFor();
    assert.equal(await news.textContent(), "You: 15 points, place 1 of 3. demo: 10 points, place 2 of 3.");

    // Choosing a period tells where one stands in it.
    await page.getByText("This month").click();
    await news.filter({ hasText: "this month" }).waitFor();
    assert.equal(await news.textContent(), "15 points this month, place 1 of 3.");
    await page.getByText("This week").click();
    await news.filter({ hasText: "this week" }).waitFor();
  });

  test("the chart's totals are a table for screen readers, the drawing hidden from them", async () => {
    await page.locator("#chart canvas").waitFor();
    assert.equal(await page.locator("#chart").getAttribute("aria-hidden"), "true");
    const table = page.getByRole("table", { name: "Points this week, by person" });
    const rows = await table.locator("tbody tr").evaluateAll((trs) =>
      trs.map((tr) => [...tr.children].map((cell) => cell.textContent)));
    assert.deepEqual(rows.sort(), [["demo", "10"], [MEMBER.name, "15"], ["sam", "3"]]);
    assert.equal(await table.getByRole("rowheader", { name: "sam" }).count(), 1);
  });

  test("people without points are named, not drawn on top of one another at zero", async () => {
    const extra = { name: "kim", password: "kim's password", role: "member" };
    addUser(env.workdir, extra);
    await page.reload();
    await page.locator("#chart canvas").waitFor();
    await page.locator("#chart-idle").filter({ hasText: "kim" }).waitFor();
    assert.equal(await page.locator("#chart-idle").textContent(), "Not drawn, with no points this week: kim.");
    const legend = await page.locator("#chart .u-legend .u-label").allTextContents();
    assert.deepEqual(legend.filter((label) => label !== "When").sort(), ["demo", MEMBER.name, "sam"]);
  });

  // What each locale's page shows for 1,532 points, a time of two days ago,
  // and on the chart's axes, against what the browser's own Intl writes for
  // that locale: its locale data is the browser's, not the project's, and
  // its texts change from one release to the next.
  const expectedInThePage = () => {
    const number = (n) => new Intl.NumberFormat().format(n);
    const options = new Intl.DateTimeFormat(undefined, { timeStyle: "short" }).resolvedOptions();
    const twelveHours = ["h11", "h12"].includes(options.hourCycle);
    // A clock time of the axis: its parts as the short time style has them,
    // with any hour and minute.
    const clockParts = new Intl.DateTimeFormat(undefined, { timeStyle: "short", timeZone: "UTC" })
      .formatToParts(new Date(Date.UTC(2026, 11, 21, 8, 4)));
    const dayPeriods = [1, 13].map((h) => new Intl.DateTimeFormat(undefined, { hour: "numeric", timeZone: "UTC" })
      .formatToParts(new Date(Date.UTC(2026, 11, 21, h))).find((part) => part.type === "dayPeriod")?.value ?? "");
    const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/[\u00a0\u202f ]/g, "\\s");
    const clock = clockParts.map((part) => {
      if (part.type === "hour") return part.value.length === 2 ? "\\d\\d" : "\\d{1,2}";
      if (part.type === "minute") return "\\d\\d";
      if (part.type === "dayPeriod") return `(${dayPeriods.map(escape).join("|")})`;
      return escape(part.value);
    }).join("");
    return { points: `${number(1532)} points`, thousand: number(1000), clock: `^${clock}$`, twelveHours };
  };

  test("numbers, dates and the chart's axes follow the browser's locale", async () => {
    await record("sam", 1529);
    await record("sam", 0, new Date(Date.now() - 2 * 24 * 3600 * 1000).toISOString());
    for (const locale of ["en-GB", "en-US", "de-DE"]) {
      const other = await openPage(browser, server, { locale, initScript: recordCanvasTexts });
      await signInThroughThePage(other.page, MEMBER);
      assert.equal(await other.page.evaluate(() => new Intl.NumberFormat().resolvedOptions().locale), locale);
      const { points, thousand, clock, twelveHours } = await other.page.evaluate(expectedInThePage);
      await other.page.locator("#chart canvas").waitFor();
      await other.page.locator("#leaderboard-list .rank-points").filter({ hasText: points }).waitFor();

      // The time as the page's format writes it in the browser's locale.
      const time = other.page.locator("#history-list time").last();
      const shown = await time.textContent();
      const written = await other.page.evaluate(async (datetime) => {
        const { makeFormat } = await import("/scripts/format.js");
        return makeFormat().when(datetime, Date.now());
      }, await time.getAttribute("datetime"));
      assert.equal(shown, written, `${locale}: history time`);
      const drawn = (await other.page.evaluate(() => window.__drawn)).map((t) => t.replace(/[\u00a0\u202f]/g, " "));
      assert.ok(drawn.some((text) => new RegExp(clock).test(text)), `${locale}: a clock time like ${clock} on the axis in ${drawn.join(" | ")}`);
      assert.ok(drawn.includes(thousand), `${locale}: ${thousand} on the axis in ${drawn.join(" | ")}`);
      assert.ok(!drawn.some((text) => /\d\/\d/.test(text)), `${locale}: no numeric date in ${drawn.join(" | ")}`);
      if (!twelveHours) assert.ok(!drawn.some((text) => /[ap]\.?m\.?/i.test(text)), `${locale}: ${drawn.join(" | ")}`);
      assert.deepEqual(other.problems, [], locale);
      await other.context.close();
    }
  });

  test("nothing went wrong behind the scenes", async () => {
    assert.deepEqual(problems, []);
    await context.close();
  });
});
