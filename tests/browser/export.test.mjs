// The admin's "Export" card: its downloads are the service's export files;
// members do not see it and the service refuses them the files.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, accessibilityViolations, cspViolations, openPage, screenshot, screenshotDir, signInThroughThePage,
  startHousehold, stopHousehold,
} from "./harness.mjs";

const PHONE = { viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

describe("the export", () => {
  let env;
  let server;
  let browser;

  before(async () => {
    ({ env, server, browser } = await startHousehold());
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  async function download(page, name) {
    const [file] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name }).click()]);
    return { name: file.suggestedFilename(), text: await readFile(await file.path(), "utf8") };
  }

  test("an admin downloads the history as CSV and everything as JSON", async () => {
    const { context, page, problems } = await openPage(browser, server, { acceptDownloads: true });
    await signInThroughThePage(page, env.demo);
    await page.getByRole("button", { name: "Done: Wash the dishes, 5 points" }).click();
    await page.locator("#history-list > li").first().filter({ hasText: "Wash the dishes" }).waitFor();
    await page.locator("#export").waitFor({ state: "visible" });

    const csv = await download(page, "History (CSV)");
    assert.match(csv.name, /^tally-history-\d{4}-\d{2}-\d{2}\.csv$/);
    const lines = csv.text.split("\r\n");
    assert.equal(lines[0], "uid,user,tid,activity,time,pointsGained");
    assert.match(lines[1], /^1,demo,1,Wash the dishes,\d{4}-\d{2}-\d{2}T[\d:.]+Z,5$/);
    assert.equal(lines.at(-1), "", "every row ends with CRLF");

    const people = await download(page, "People (CSV)");
    assert.equal(people.text, "uid,name,role\r\n1,demo,admin\r\n2,robin,member\r\n");

    const json = await download(page, "Everything (JSON)");
    assert.match(json.name, /^tally-\d{4}-\d{2}-\d{2}\.json$/);
    const all = JSON.parse(json.text);
    assert.deepEqual(Object.keys(all), ["users", "tasks", "history"]);
    assert.equal(all.history[0].activityName, "Wash the dishes");
    assert.equal(all.history[0].userName, "demo");
    assert.equal(json.text.includes("argon2"), false);

    assert.deepEqual(await accessibilityViolations(page), []);
    assert.deepEqual(await cspViolations(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a member sees no export, and the service refuses it", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await signInThroughThePage(page, MEMBER);
    assert.equal(await page.locator("#export").isVisible(), false);
    const status = await page.evaluate(async () => (await fetch("/export?format=json")).status);
    assert.equal(status, 403);
    // Signing out and in as an admin in the same tab shows it; out again hides it.
    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await signInThroughThePage(page, env.demo);
    await page.locator("#export").waitFor({ state: "visible" });
    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await page.locator("#sign-in").waitFor({ state: "visible" });
    assert.equal(await page.locator("#export").isVisible(), false);
    assert.deepEqual(problems.filter((p) => !p.includes("/export")), []);
    await context.close();
  });

  for (const scheme of ["light", "dark"]) {
    for (const [size, options] of [["desktop", {}], ["phone", PHONE]]) {
      test(`the card on a ${size}, ${scheme}`, async () => {
        const { context, page } = await openPage(browser, server, { ...options, colorScheme: scheme });
        await signInThroughThePage(page, env.demo);
        const card = page.locator("#export");
        await card.waitFor({ state: "visible" });
        await card.scrollIntoViewIfNeeded();
        await screenshot(page, `export-${size}-${scheme}`);
        await card.screenshot({ path: join(screenshotDir, `export-card-${size}-${scheme}.png`) });
        assert.deepEqual(await accessibilityViolations(page), []);
        await context.close();
      });
    }
  }
});
