// The lists that grow with use, on a household that has used them a lot:
// the spending, the admins' queue and the open suggestions each show their
// first page, "Show more" brings the next, and the page never asks for a
// whole list; at desktop and at 320 px.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  accessibilityViolations, openPage, screenshot, signInThroughThePage, startHousehold, stopHousehold,
} from "./harness.mjs";

const SPENT = 30;
const PENDING = 55;
const CLAIMS = 10;
const SUGGESTIONS = 60;

// Robin's spending, newest first: SPENT spent lines a minute apart, then
// PENDING lines waiting, an hour apart ("Waiting 1" the oldest); CLAIMS
// claims waiting, one every 320 minutes, the oldest older than the 50th
// pending line; and SUGGESTIONS open suggestions. Each table is filled
// oldest first, as the service fills it.
function fillLists(workdir) {
  const ago = (expression) => `strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ${expression})`;
  const robin = "(SELECT uid FROM users WHERE name = 'robin')";
  // i from 1 to n, and back = n + 1 - i: how long ago, oldest first.
  const series = (n, insert) =>
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n})
       ${insert.replaceAll("back", `(${n} + 1 - i)`)} FROM n ORDER BY i;`;
  const sql = `BEGIN;
    INSERT INTO rewards (name, cost) VALUES ('Film night', 1);
    ${series(PENDING, `INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state)
      SELECT ${robin}, 1, 'Waiting ' || i, 1, ${ago("'-' || back || ' hours'")}, 'pending'`)}
    ${series(SPENT, `INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state)
      SELECT ${robin}, 1, 'Film night', 1, ${ago("'-' || back || ' minutes'")}, 'spent'`)}
    ${series(CLAIMS, `INSERT INTO claims (uid, activity_id, points, time, state)
      SELECT ${robin}, 1, 2, ${ago("'-' || (back * 320) || ' minutes'")}, 'pending'`)}
    ${series(SUGGESTIONS, `INSERT INTO activity_suggestions (time, uid, name, points)
      SELECT ${ago("'-' || back || ' minutes'")}, ${robin}, 'Idea ' || i, 1`)}
    COMMIT;`;
  const result = spawnSync("sqlite3", [join(workdir, "database", "data.db"), sql], { encoding: "utf8" });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`sqlite3 failed: ${result.stderr}`);
}

const SIZES = [
  { label: "desktop", viewport: { width: 1280, height: 900 } },
  { label: "320px", viewport: { width: 320, height: 700 }, isMobile: true, hasTouch: true },
];

// Each size on a household of its own, since the test decides one line.
for (const size of SIZES) describe(`lists that grow with use, at ${size.label}`, () => {
  let env;
  let server;
  let browser;

  before(async () => {
    ({ env, server, browser } = await startHousehold((workdir) => fillLists(workdir)));
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  test(`each list shows its first page and "Show more" brings the next`, async () => {
    const { context, page, problems } = await openPage(browser, server, size);
    const unpaged = [];  // a list asked for without a limit
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (["/getRedemptions", "/getClaims", "/getSuggestions", "/getBonusReasons"].includes(url.pathname) &&
          !url.searchParams.has("limit")) {
        unpaged.push(url.pathname + url.search);
      }
    });
    await signInThroughThePage(page, env.demo);
    await page.waitForLoadState("networkidle");

    const spending = page.locator("#spending-list > li");
    assert.equal(await spending.count(), 12, "the spending's first page");
    await page.locator("#spending-more").click();
    await spending.nth(23).waitFor();
    assert.equal(await spending.count(), 24, "and the next");
    assert.match(await spending.nth(23).textContent(), /Film night/);

    // The queue: the newest 50 pending lines and the claims of the time
    // they cover; the last claim is older and waits for the next page.
    const queue = page.locator("#approvals-list > li");
    const count = page.locator("#approvals-count");
    assert.equal(await queue.count(), 50 + CLAIMS - 1);
    assert.equal(await count.textContent(), `${50 + CLAIMS - 1}+`);
    await page.locator("#approvals-title").scrollIntoViewIfNeeded();
    await screenshot(page, `list-pages-queue-${size.label}`, { fullPage: false });
    await page.locator("#approvals-more").scrollIntoViewIfNeeded();
    await screenshot(page, `list-pages-queue-end-${size.label}`, { fullPage: false });
    await page.locator("#approvals-more").click();
    await count.filter({ hasText: new RegExp(`^${PENDING + CLAIMS}$`) }).waitFor();
    assert.equal(await queue.count(), PENDING + CLAIMS);
    assert.equal(await page.locator("#approvals-more").isVisible(), false, "nothing older waits");
    assert.match(await queue.first().textContent(), /Waiting 1\b/, "oldest first");

    const suggestions = page.locator("#manage-suggestions > li");
    await suggestions.first().waitFor();
    assert.equal(await suggestions.count(), 50);
    await page.locator("#manage-suggestions-more").scrollIntoViewIfNeeded();
    await screenshot(page, `list-pages-suggestions-${size.label}`, { fullPage: false });
    await page.locator("#manage-suggestions-more").click();
    await suggestions.nth(SUGGESTIONS - 1).waitFor();
    assert.equal(await suggestions.count(), SUGGESTIONS);
    assert.equal(await page.locator("#manage-suggestions-more").isVisible(), false);

    // A decision loads the lists again, as long as they were.
    await page.getByRole("button", { name: `Approve: Waiting 1 for robin` }).click();
    await count.filter({ hasText: new RegExp(`^${PENDING + CLAIMS - 1}$`) }).waitFor();
    await page.waitForLoadState("networkidle");
    assert.equal(await spending.count(), 24, "the spending stays as long as it was");

    await page.locator("#spending-more").scrollIntoViewIfNeeded();
    await screenshot(page, `list-pages-spending-${size.label}`, { fullPage: false });
    assert.deepEqual(unpaged, [], "every list is asked for a page at a time");
    assert.deepEqual(await accessibilityViolations(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
