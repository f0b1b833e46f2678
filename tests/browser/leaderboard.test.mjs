// The leaderboard and the chart for screen readers and in other locales:
// shared places for equal totals, what changed told without re-reading the
// board, the chart's totals as a table, and numbers and dates (the chart's
// axes too) as the browser's locale writes them.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { MEMBER, Server, addUser, launchBrowser, makeWorkdir, openPage, signInThroughThePage } from "./harness.mjs";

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
    env = makeWorkdir();
    addUser(env.workdir, SAM);
    server = new Server(env.workdir);
    await server.start();
    demo = await server.signIn(env.demo);
    const users = (await server.call("GET", "/getUsers", undefined, demo.cookie)).body.users;
    uids = Object.fromEntries(users.map((user) => [user.name, user.uid]));
    await record(MEMBER.name, 10);
    await record("demo", 10);
    await record("sam", 3);
    browser = await launchBrowser();
    ({ context, page, problems } = await openPage(browser, server));
    await signInThroughThePage(page, MEMBER);
    await page.locator("#leaderboard-list li").nth(2).waitFor();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    env?.remove();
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
  // and on the chart's axes.
  const locales = [
    {
      locale: "en-GB", points: "1,532 points", thousand: "1,000",
      when: /^[A-Z][a-z]{2} \d{1,2} [A-Z][a-z]{2}, \d\d:\d\d$/, clock: /^\d\d:\d\d$/,
    },
    {
      locale: "en-US", points: "1,532 points", thousand: "1,000",
      when: /^[A-Z][a-z]{2}, [A-Z][a-z]{2} \d{1,2}, \d{1,2}:\d\d\s[AP]M$/, clock: /^\d{1,2}:\d\d\s[AP]M$/,
    },
    {
      locale: "de-DE", points: "1.532 points", thousand: "1.000",
      when: /^[A-Z][a-z]\., \d{1,2}\. \S+, \d\d:\d\d$/, clock: /^\d\d:\d\d$/,
    },
  ];

  test("numbers, dates and the chart's axes follow the browser's locale", async () => {
    await record("sam", 1529);
    await record("sam", 0, new Date(Date.now() - 2 * 24 * 3600 * 1000).toISOString());
    for (const { locale, points, thousand, when, clock } of locales) {
      const other = await openPage(browser, server, { locale, initScript: recordCanvasTexts });
      await signInThroughThePage(other.page, MEMBER);
      await other.page.locator("#chart canvas").waitFor();
      await other.page.locator("#leaderboard-list .rank-points").filter({ hasText: points }).waitFor();

      const times = await other.page.locator("#history-list time").allTextContents();
      assert.ok(when.test(times.at(-1).replace(/[\u00a0\u202f]/g, " ")), `${locale}: history time "${times.at(-1)}"`);
      const drawn = (await other.page.evaluate(() => window.__drawn)).map((t) => t.replace(/[\u00a0\u202f]/g, " "));
      assert.ok(drawn.some((text) => clock.test(text)), `${locale}: a clock time on the axis in ${drawn.join(" | ")}`);
      assert.ok(drawn.includes(thousand), `${locale}: ${thousand} on the axis in ${drawn.join(" | ")}`);
      assert.ok(!drawn.some((text) => /\d\/\d/.test(text)), `${locale}: no US date in ${drawn.join(" | ")}`);
      if (locale !== "en-US") assert.ok(!drawn.some((text) => /[ap]m/i.test(text)), `${locale}: ${drawn.join(" | ")}`);
      assert.deepEqual(other.problems, [], locale);
      await other.context.close();
    }
  });

  test("nothing went wrong behind the scenes", async () => {
    assert.deepEqual(problems, []);
    await context.close();
  });
});
