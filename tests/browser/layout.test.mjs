// How the page looks and is built: desktop and phone, light and dark,
// labels for screen readers, the security headers, and screenshots of the
// main screens kept under the build folder.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, Server, cspViolations, launchBrowser, makeWorkdir, openPage, screenshot, screenshotDir, signInThroughThePage,
} from "./harness.mjs";
import { periodStart } from "../../scripts/ledger.js";

// Relative luminance of a CSS "rgb(r, g, b)" colour, 0 (black) to 1 (white).
function luminance(colour) {
  const [r, g, b] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map((c) => {
    const v = Number(c) / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

describe("the page's look", () => {
  let env;
  let server;
  let browser;

  before(async () => {
    env = makeWorkdir();
    server = new Server(env.workdir);
    await server.start();
    browser = await launchBrowser();

    // A week's worth of scores to look at: the demo user (an admin) records
    // for both, some of it earlier this week, one completion undone.
    const demo = await server.signIn(env.demo);
    const member = (await server.signIn(MEMBER)).user;
    const now = Date.now();
    const weekStart = Date.parse(periodStart("week", now));
    const at = (share) => new Date(weekStart + (now - weekStart) * share).toISOString();
    const completions = [
      [demo.user.uid, 1, at(0.1), 5], [member.uid, 4, at(0.2), 6], [demo.user.uid, 2, at(0.35), 3],
      [member.uid, 5, at(0.5), 10], [member.uid, 2, at(0.55), 3], [member.uid, 2, at(0.56), -3],
      [demo.user.uid, 5, at(0.7), 10], [member.uid, 1, at(0.9), 5], [member.uid, 3, new Date(now - 60000).toISOString(), 4],
    ];
    for (const [uid, tid, time, pointsGained] of completions) {
      const reply = await server.call("POST", "/completeTask", { uid, tid, time, pointsGained }, demo.cookie);
      assert.equal(reply.status, 200);
    }
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    env?.remove();
  });

  test("the sign-in screen", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await page.locator("#sign-in").waitFor({ state: "visible" });
    await screenshot(page, "sign-in");
    assert.deepEqual(problems, []);
    await context.close();
  });

  for (const scheme of ["light", "dark"]) {
    test(`desktop, ${scheme}: two columns, readable colours`, async () => {
      const { context, page, problems } = await openPage(browser, server, { colorScheme: scheme });
      await signInThroughThePage(page, MEMBER);
      await page.locator("#chart canvas").waitFor();
      await page.locator("#history-list li").nth(8).waitFor();

      const colours = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          page: style("body").backgroundColor,
          text: style("body").color,
          card: style(".card").backgroundColor,
          muted: style(".entry-when").color,
          done: style(".button-done").backgroundColor,
          doneText: style(".button-done").color,
        };
      });
      if (scheme === "dark") assert.ok(luminance(colours.page) < 0.05, colours.page);
      else assert.ok(luminance(colours.page) > 0.8, colours.page);
      assert.ok(contrast(colours.text, colours.card) >= 7, `text ${colours.text} on ${colours.card}`);
      assert.ok(contrast(colours.muted, colours.card) >= 4.5, `muted ${colours.muted} on ${colours.card}`);
      assert.ok(contrast(colours.doneText, colours.done) >= 4.5, `button ${colours.doneText} on ${colours.done}`);

      // The activities and the leaderboard side by side.
      const activities = await page.locator("#activities").boundingBox();
      const leaderboard = await page.locator("#leaderboard").boundingBox();
      assert.ok(leaderboard.x > activities.x + activities.width - 1);
      assert.ok(Math.abs(leaderboard.y - activities.y) < 2);

      await screenshot(page, `desktop-${scheme}`);
      assert.deepEqual(problems, []);
      assert.deepEqual(await cspViolations(page), []);
      await context.close();
    });
  }

  test("a 360×740 phone: one column, nothing wider than the screen, big enough to tap", async () => {
    const { context, page, problems } = await openPage(browser, server, {
      viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2,
    });
    await screenshot(page, "phone-sign-in");
    await signInThroughThePage(page, MEMBER);
    await page.locator("#chart canvas").waitFor();

    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 360);
    const sections = [];
    for (const id of ["activities", "leaderboard", "progress", "history"]) {
      const box = await page.locator(`#${id}`).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 360, `${id} fits: ${JSON.stringify(box)}`);
      sections.push(box.y);
    }
    assert.deepEqual([...sections].sort((a, b) => a - b), sections, "one above the other, activities first");
    for (const button of await page.getByRole("button", { name: /^Done:/ }).all()) {
      const box = await button.boundingBox();
      assert.ok(box.height >= 44 && box.width >= 44, JSON.stringify(box));
      assert.ok(box.x + box.width <= 360);
    }
    const chart = await page.locator("#chart canvas").boundingBox();
    assert.ok(chart.x + chart.width <= 360, JSON.stringify(chart));

    await screenshot(page, "phone");
    await screenshot(page, "phone-top", { fullPage: false });

    // Marking done by touch; the message with its Undo stays within the screen.
    await page.getByRole("button", { name: "Done: Walk the dog, 6 points" }).tap();
    await page.locator("#my-points").filter({ hasText: /^31$/ }).waitFor();
    const message = await page.locator("#message").boundingBox();
    assert.ok(message.x >= 0 && message.x + message.width <= 360 && message.y + message.height <= 740);
    await screenshot(page, "phone-done", { fullPage: false });
    assert.deepEqual(problems, []);
    assert.deepEqual(await cspViolations(page), []);
    await context.close();
  });

  test("screen readers get a label for every field and a name for every button", async () => {
    const { context, page } = await openPage(browser, server);
    await signInThroughThePage(page, MEMBER);
    await page.locator("#history-list li").first().waitFor();
    const unlabelled = await page.evaluate(() =>
      [...document.querySelectorAll("input, select")].filter((f) => f.labels.length === 0).map((f) => f.outerHTML));
    assert.deepEqual(unlabelled, []);
    const nameless = await page.evaluate(() =>
      [...document.querySelectorAll("button")]
        .filter((b) => b.closest("[hidden]") === null)
        .filter((b) => (b.getAttribute("aria-label") ?? b.textContent).trim() === "")
        .map((b) => b.outerHTML));
    assert.deepEqual(nameless, []);
    assert.equal(await page.locator("[aria-live]").count() >= 1, true);
    assert.match(await page.getByRole("heading", { level: 1 }).innerText(), /^You have\n\d+\npoints$/);
    assert.equal(await page.getByRole("radio", { name: "This week" }).isChecked(), true);
    await context.close();
  });

  test("the page and its scripts carry the security headers and their own types", async () => {
    for (const [path, type] of [
      ["/", "text/html"], ["/scripts/tally.js", "text/javascript"], ["/scripts/tally.css", "text/css"],
      ["/scripts/vendor/uPlot.esm.js", "text/javascript"],
    ]) {
      const reply = await fetch(server.url + path);
      assert.equal(reply.status, 200, path);
      assert.equal(reply.headers.get("x-content-type-options"), "nosniff", path);
      const policy = reply.headers.get("content-security-policy");
      assert.match(policy, /default-src 'none'/, path);
      assert.match(policy, /script-src 'self';/, path);
      assert.match(policy, /style-src 'self';/, path);
      assert.ok(reply.headers.get("content-type").startsWith(type), `${path}: ${reply.headers.get("content-type")}`);
    }
    const page = await (await fetch(server.url + "/")).text();
    assert.doesNotMatch(page, /<script(?![^>]*\bsrc=)[^>]*>/, "no inline script");
    assert.doesNotMatch(page, /<style|\sstyle=/, "no inline style");
    assert.ok(screenshotDir.length > 0);
  });
});
