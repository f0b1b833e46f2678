// A long history: the page loads, and shows more of it, without ever asking
// for much more than it shows.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, openPage, screenshot, screenshotDir, signInThroughThePage, startHousehold, stopHousehold,
} from "./harness.mjs";

const PHONE = { viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

const ROWS = 100000;
const MOST_REPLY_BYTES = 100 * 1024;

// ROWS completions of robin (uid 2) and demo (uid 1), one every 26 minutes
// back from now, so that about five years of them lie behind this week.
function fillHistory(workdir) {
  const sql = `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
    INSERT INTO history (uid, taskid, time, pointsGained)
    SELECT 1 + i % 2, 1 + i % 3, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * 26) || ' minutes'), 1 + i % 5 FROM n;`;
  const result = spawnSync("sqlite3", [join(workdir, "database", "data.db"), sql], { encoding: "utf8" });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`sqlite3 failed: ${result.stderr}`);
}

describe("a history of 100,000 rows", () => {
  let env;
  let server;
  let browser;
  let page;
  let problems;
  const replies = [];  // { path, bytes } of every call the page made

  before(async () => {
    ({ env, server, browser } = await startHousehold((workdir) => fillHistory(workdir)));
    ({ page, problems } = await openPage(browser, server));
    page.on("response", async (response) => {
      if (response.request().resourceType() !== "fetch") return;
      const body = await response.body().catch(() => Buffer.alloc(0));
      replies.push({ path: new URL(response.url()).pathname + new URL(response.url()).search, bytes: body.length });
    });
    await signInThroughThePage(page, MEMBER);
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  const items = () => page.locator("#history-list > li");

  test("the page loads with its first 50 rows and no reply over 100 KB", async () => {
    await page.locator("#my-points").filter({ hasText: /^[0-9.,\s]+$/ }).waitFor();
    await items().nth(49).waitFor();
    await page.locator("#leaderboard-list li").first().waitFor();
    await page.waitForLoadState("networkidle");
    assert.equal(await items().count(), 50);
    assert.equal(await page.locator("#history-more").isVisible(), true);
    // robin's all-time total: the rows of odd i, 1 + i % 5 points each.
    let total = 0;
    for (let i = 1; i <= ROWS; i += 2) total += 1 + (i % 5);
    assert.equal((await page.locator("#my-points").textContent()).replace(/\D/g, ""), String(total));
    assert.ok(replies.length > 0);
    for (const reply of replies) assert.ok(reply.bytes <= MOST_REPLY_BYTES, `${reply.path}: ${reply.bytes} bytes`);
    assert.equal(replies.some((reply) => reply.path === "/getHistory"), false, "never the whole history");
    await screenshot(page, "history-100k");
  });

  test("Show more appends the next 50, older than the last shown, with none twice", async () => {
    const lastShown = await items().nth(49).locator("time").getAttribute("datetime");
    const before = replies.length;
    await page.locator("#history-more").click();
    await items().nth(99).waitFor();
    assert.equal(await items().count(), 100);
    const times = await items().locator("time").evaluateAll((nodes) => nodes.map((node) => node.getAttribute("datetime")));
    assert.equal(new Set(times).size, 100);
    assert.ok(times[50] < lastShown, `${times[50]} after ${lastShown}`);
    const asked = replies.slice(before);
    assert.ok(asked.every((reply) => reply.bytes <= MOST_REPLY_BYTES));
    assert.ok(asked.some((reply) => /limit=50&before=/.test(reply.path)), JSON.stringify(asked));
    assert.deepEqual(problems, []);
  });

  const digits = async (locator) => (await locator.textContent()).replace(/\D/g, "");
  // Every call since `from`: none over 100 KB, no history but pages of it.
  const checkReplies = (from) => {
    const asked = replies.slice(from);
    for (const reply of asked) {
      assert.ok(reply.bytes <= MOST_REPLY_BYTES, `${reply.path}: ${reply.bytes} bytes`);
      if (reply.path.startsWith("/getHistory")) assert.match(reply.path, /[?&]limit=/, "never the whole history");
    }
    return asked;
  };
  // The chart's table says the same total for robin as the leaderboard.
  const sameTotals = async () => {
    const onBoard = await digits(page.locator("#leaderboard-list .rank-me .rank-points"));
    const inTable = await digits(page.locator("#chart-table-body tr", { hasText: "robin" }).locator("td"));
    assert.equal(inTable, onBoard);
    return Number(onBoard);
  };

  test("each period draws its chart from the series, at a step that fits, with the board's totals", async () => {
    const totals = {};
    for (const [period, label] of [["month", "This month"], ["all", "All time"], ["week", "This week"]]) {
      const from = replies.length;
      await page.getByText(label, { exact: true }).click();
      await page.locator("#chart-table-caption").filter({ hasText: period === "all" ? "of all time" : `this ${period}` })
        .waitFor();
      await page.waitForLoadState("networkidle");
      await page.locator("#chart canvas").waitFor();
      const asked = checkReplies(from);
      const series = asked.filter((reply) => reply.path.startsWith("/getSeries"));
      assert.equal(series.length, 1, JSON.stringify(asked));
      assert.match(series[0].path, /[?&]most=\d+/);
      totals[period] = await sameTotals();
    }
    // robin's all-time total is the header's; a month holds at least the week.
    assert.equal(String(totals.all), await digits(page.locator("#my-points")));
    assert.ok(totals.all > totals.month && totals.month >= totals.week, JSON.stringify(totals));
    assert.deepEqual(problems, []);
  });

  test("a Done refreshes only the totals, the balance, the series and the first page", async () => {
    // The rewards load after the rest of the page; the balance moves with a
    // Done only once it is shown.
    await page.locator("#my-balance").filter({ hasText: "to spend" }).waitFor();
    const pointsBefore = Number(await digits(page.locator("#my-points")));
    const balanceBefore = Number(await digits(page.locator("#my-balance")));
    const weekBefore = await sameTotals();
    const from = replies.length;
    await page.getByRole("button", { name: "Done: Wash the dishes, 5 points" }).click();
    // Both new figures, before the replies are counted: the page was idle
    // once already, so waiting for that again returns at once, and the
    // balance (a sum over all of the user's rows) may be the last to come.
    const shown = (n) => new Intl.NumberFormat().format(n);
    await page.locator("#my-points").filter({ hasText: shown(pointsBefore + 5) }).waitFor();
    await page.locator("#my-balance").filter({ hasText: shown(balanceBefore + 5) }).waitFor();
    await page.waitForLoadState("networkidle");
    const asked = checkReplies(from);
    const kinds = new Set(asked.map((reply) => reply.path.replace(/\?.*/, "")));
    // The points to spend move with the points; the lists of activities,
    // rewards, claims and reasons do not.
    assert.deepEqual([...kinds].sort(), ["/completeTask", "/getBalance", "/getHistory", "/getLeaderboard", "/getSeries"]);
    assert.equal(await sameTotals(), weekBefore + 5);
    assert.deepEqual(problems, []);
  });

  for (const [screen, options] of [["desktop", {}], ["phone", PHONE]]) {
    for (const scheme of ["light", "dark"]) {
      test(`${screen}, ${scheme}: the chart of all time on 100,000 rows`, async () => {
        const opened = await openPage(browser, server, { ...options, colorScheme: scheme });
        try {
          await signInThroughThePage(opened.page, MEMBER);
          await opened.page.getByText("All time", { exact: true }).click();
          await opened.page.locator("#chart-table-caption").filter({ hasText: "of all time" }).waitFor();
          await opened.page.locator("#chart canvas").waitFor();
          await opened.page.waitForLoadState("networkidle");
          await screenshot(opened.page, `series-100k-${screen}-${scheme}`);
          await opened.page.locator("#chart").screenshot({ path: join(screenshotDir, `series-100k-${screen}-${scheme}-chart.png`) });
          assert.deepEqual(opened.problems, []);
        } finally {
          await opened.context.close();
        }
      });
    }
  }
});
