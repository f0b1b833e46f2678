// A long history: the page loads, and shows more of it, without ever asking
// for much more than it shows.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { MEMBER, Server, launchBrowser, makeWorkdir, openPage, screenshot, signInThroughThePage } from "./harness.mjs";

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
    env = makeWorkdir();
    fillHistory(env.workdir);
    server = new Server(env.workdir);
    await server.start();
    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser, server));
    page.on("response", async (response) => {
      if (response.request().resourceType() !== "fetch") return;
      const body = await response.body().catch(() => Buffer.alloc(0));
      replies.push({ path: new URL(response.url()).pathname + new URL(response.url()).search, bytes: body.length });
    });
    await signInThroughThePage(page, MEMBER);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    env?.remove();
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
});
