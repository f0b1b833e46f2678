// The reasons of bonuses in a history of many pages: each page of rows asks
// for the reasons of its own bonuses, the first load too, and never for
// every reason ever given.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { MEMBER, openPage, screenshot, signInThroughThePage, startHousehold, stopHousehold } from "./harness.mjs";

const OLD_BONUSES = 300;

// Newest first: a fresh bonus (the first page), 60 completions, a bonus
// old enough for the second page, and OLD_BONUSES more long before; each
// bonus with its reason, as the service stores them.
function fillHistory(workdir) {
  const at = (ago) => `strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '${ago}')`;
  // The reason takes the row's own time: "now" is read again by each
  // statement, and a millisecond between the two would part them.
  const bonus = (ago, reason) => `
    INSERT INTO history (uid, taskid, time, pointsGained) VALUES (${robin}, 0, ${at(ago)}, 4);
    INSERT INTO bonus_reasons (uid, time, reason, giver)
      SELECT uid, time, '${reason}', 1 FROM history WHERE rowid = last_insert_rowid();`;
  const robin = "(SELECT uid FROM users WHERE name = 'robin')";
  const sql = `BEGIN;
    ${bonus("-30 seconds", "Fresh bonus")}
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
      INSERT INTO history (uid, taskid, time, pointsGained)
      SELECT 1, 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || i || ' minutes'), 2 FROM n;
    ${bonus("-90 minutes", "Second-page bonus")}
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${OLD_BONUSES})
      INSERT INTO history (uid, taskid, time, pointsGained)
      SELECT ${robin}, 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (100 + i) || ' days'), 1 FROM n;
    INSERT INTO bonus_reasons (uid, time, reason, giver)
      SELECT uid, time, 'Long ago', 1 FROM history WHERE taskid = 0 AND time < ${at("-99 days")};
    COMMIT;`;
  const result = spawnSync("sqlite3", [join(workdir, "database", "data.db"), sql], { encoding: "utf8" });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`sqlite3 failed: ${result.stderr}`);
}

const SIZES = [
  { label: "desktop-light", viewport: { width: 1280, height: 900 }, colorScheme: "light" },
  { label: "phone-dark", viewport: { width: 360, height: 740 }, colorScheme: "dark", isMobile: true, hasTouch: true },
];

describe("bonus reasons of a long history", () => {
  let env;
  let server;
  let browser;

  before(async () => {
    ({ env, server, browser } = await startHousehold((workdir) => fillHistory(workdir)));
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  for (const size of SIZES) {
    test(`at ${size.label}, the first page and "Show more" each ask for their own reasons`, async () => {
      const { context, page, problems } = await openPage(browser, server, {
        viewport: size.viewport, colorScheme: size.colorScheme, isMobile: size.isMobile, hasTouch: size.hasTouch,
      });
      const asked = [];  // { query, reasons } of each /getBonusReasons
      page.on("response", async (response) => {
        const url = new URL(response.url());
        if (url.pathname !== "/getBonusReasons") return;
        const body = await response.json().catch(() => null);
        asked.push({ query: url.searchParams, reasons: body?.reasons?.map((r) => r.reason) ?? null });
      });
      await signInThroughThePage(page, MEMBER);
      const items = page.locator("#history-list > li");
      await items.filter({ hasText: "Bonus: Fresh bonus" }).waitFor();
      await page.waitForLoadState("networkidle");
      assert.equal(await items.count(), 50);
      assert.equal(asked.length, 1, "one request for the first page's reasons");
      assert.ok(asked[0].query.has("from") && asked[0].query.has("to"), `bounded: ${asked[0].query}`);
      assert.deepEqual(asked[0].reasons, ["Fresh bonus"], "the first page's reason only, of the 302 given");

      // The second page: the last completions, the second-page bonus and
      // the first of the old ones; the third holds old ones only.
      const bonusesShown = () => items.locator(".entry-what").filter({ hasText: /^Bonus/ }).count();
      const withoutReason = () => items.locator(".entry-what").filter({ hasText: /^Bonus$/ }).count();
      for (const [index, shown] of [[1, 100], [2, 150]]) {
        const bonusesBefore = await bonusesShown();
        await page.locator("#history-more").click();
        await items.nth(shown - 1).waitFor();
        await page.waitForLoadState("networkidle");
        assert.equal(await items.count(), shown);
        assert.equal(asked.length, index + 1, "one request per page");
        assert.equal(asked[index].reasons.length, (await bonusesShown()) - bonusesBefore, "the new page's reasons only");
        assert.equal(await withoutReason(), 0, "every bonus shown has its reason");
        if (index === 1) {
          assert.ok(asked[1].reasons.includes("Second-page bonus"));
          const older = items.filter({ hasText: "Bonus: Second-page bonus" });
          await older.scrollIntoViewIfNeeded();
          await screenshot(page, `bonus-reasons-${size.label}`, { fullPage: false });
        }
      }
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
