// How the page looks and is built: desktop and phone, light and dark,
// labels for screen readers, the security headers, and screenshots of the
// main screens kept under the build folder.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, accessibilityViolations, addUser, cspViolations, openPage, screenshot, screenshotDir, signInThroughThePage,
  startHousehold, stopHousehold,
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

// Someone with a long name, and someone with no points yet.
const LONG_NAME = { name: "Maximiliane Oberhauser", password: "a long name's password", role: "member" };
const IDLE = { name: "kim", password: "kim's password", role: "member" };

const PHONE = { viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
const NARROW = { viewport: { width: 320, height: 640 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

// No accessibility rule that axe-core checks is broken on the screen shown.
async function assertAccessible(page, screen) {
  assert.deepEqual(await accessibilityViolations(page), [], screen);
}

// Whether the `count` characters of the text of `selector` from `from` stay on one line.
async function onOneLine(page, selector, from, count) {
  return page.locator(selector).evaluate((node, [start, length]) => {
    const text = node.firstChild;
    const range = document.createRange();
    range.setStart(text, start);
    range.setEnd(text, start + length);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    return tops.size === 1;
  }, [from, count]);
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe("the page's look", () => {
  let env;
  let server;
  let browser;

  before(async () => {
    ({ env, server, browser } = await startHousehold((workdir) => {
      addUser(workdir, LONG_NAME);
      addUser(workdir, IDLE);
    }));

    // A week's worth of scores to look at: the demo user (an admin) records
    // for both, some of it earlier this week, one completion undone.
    const demo = await server.signIn(env.demo);
    const member = (await server.signIn(MEMBER)).user;
    const long = (await server.signIn(LONG_NAME)).user;
    const now = Date.now();
    const weekStart = Date.parse(periodStart("week", now));
    const at = (share) => new Date(weekStart + (now - weekStart) * share).toISOString();
    const completions = [
      [demo.user.uid, 1, at(0.1), 5], [member.uid, 4, at(0.2), 6], [demo.user.uid, 2, at(0.35), 3],
      [member.uid, 5, at(0.5), 10], [member.uid, 2, at(0.55), 3], [member.uid, 2, at(0.56), -3],
      [demo.user.uid, 5, at(0.7), 10], [member.uid, 1, at(0.9), 5], [member.uid, 3, new Date(now - 60000).toISOString(), 4],
      [long.uid, 5, at(0.8), 1532],
    ];
    for (const [uid, tid, time, pointsGained] of completions) {
      const reply = await server.call("POST", "/completeTask", { uid, tid, time, pointsGained }, demo.cookie);
      assert.equal(reply.status, 200);
    }
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  test("the sign-in screen", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await page.locator("#sign-in").waitFor({ state: "visible" });
    await screenshot(page, "sign-in");
    await assertAccessible(page, "sign-in");
    await page.getByLabel("Name").fill(MEMBER.name);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator("#sign-in-error").filter({ hasText: /./ }).waitFor();
    await assertAccessible(page, "sign-in with an error");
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

      // A brace lost in a merge nests every later rule inside the one before,
      // where none of them matches: the page's sheet nests no rules.
      const nested = await page.evaluate(() => {
        const walk = (rules) => [...rules].flatMap((rule) =>
          rule instanceof CSSStyleRule && rule.cssRules.length > 0 ? [rule.selectorText] : walk(rule.cssRules ?? []));
        return walk([...document.styleSheets].find((sheet) => sheet.href?.endsWith("/tally.css")).cssRules);
      });
      assert.deepEqual(nested, []);

      // The activities and the leaderboard side by side.
      const activities = await page.locator("#activities").boundingBox();
      const leaderboard = await page.locator("#leaderboard").boundingBox();
      assert.ok(leaderboard.x > activities.x + activities.width - 1);
      assert.ok(Math.abs(leaderboard.y - activities.y) < 2);

      await screenshot(page, `desktop-${scheme}`);
      await assertAccessible(page, `desktop, ${scheme}`);
      await page.getByRole("button", { name: "Done: Wash the dishes, 5 points" }).click();
      await page.locator("#message-action").waitFor();
      await assertAccessible(page, `desktop, ${scheme}, with a message`);
      await page.locator("#message-action").click();
      await page.locator("#message-text").filter({ hasText: "Undone:" }).waitFor();
      assert.deepEqual(problems, []);
      assert.deepEqual(await cspViolations(page), []);
      await context.close();
    });
  }

  for (const scheme of ["light", "dark"]) {
    const named = (name) => (scheme === "light" ? name : `${name}-${scheme}`);
    test(`a 360×740 phone, ${scheme}: one column, nothing wider than the screen, big enough to tap`, async () => {
      const { context, page, problems } = await openPage(browser, server, { ...PHONE, colorScheme: scheme });
      await screenshot(page, named("phone-sign-in"));
      await assertAccessible(page, `phone, ${scheme}, sign-in`);
      await signInThroughThePage(page, MEMBER);
      await page.locator("#chart canvas").waitFor();

      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 360);
      await page.locator("#account-card").waitFor();
      const sections = [];
      // One's own account, seldom wanted, comes after the scores and the history.
      for (const id of ["activities", "leaderboard", "progress", "history", "account-card"]) {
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

      await screenshot(page, named("phone"));
      await screenshot(page, named("phone-top"), { fullPage: false });
      await assertAccessible(page, `phone, ${scheme}`);

      // Marking done by touch; the message with its Undo stays within the screen.
      const before = Number(await page.locator("#my-points").textContent());
      await page.getByRole("button", { name: "Done: Walk the dog, 6 points" }).tap();
      await page.locator("#my-points").filter({ hasText: new RegExp(`^${before + 6}$`) }).waitFor();
      const message = await page.locator("#message").boundingBox();
      assert.ok(message.x >= 0 && message.x + message.width <= 360 && message.y + message.height <= 740);
      await screenshot(page, named("phone-done"), { fullPage: false });
      await assertAccessible(page, `phone, ${scheme}, with a message`);
      assert.deepEqual(problems, []);
      assert.deepEqual(await cspViolations(page), []);
      await context.close();
    });
  }

  for (const scheme of ["light", "dark"]) {
    test(`a 320 px screen, ${scheme}: labels apart, names whole, words kept together`, async () => {
      const { context, page, problems } = await openPage(browser, server, { ...NARROW, colorScheme: scheme });
      await signInThroughThePage(page, MEMBER);
      await page.locator("#chart canvas").waitFor();
      await page.locator("#leaderboard-list li").nth(3).waitFor();
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 320);

      // The period's labels each fit, with room between them.
      const labels = await page.locator(".period label").evaluateAll((all) => all.map((label) => {
        const range = document.createRange();
        range.selectNodeContents(label);
        const text = range.getBoundingClientRect();
        return { text: label.textContent, left: text.left, right: text.right, fits: label.scrollWidth <= label.clientWidth };
      }));
      for (const [i, label] of labels.entries()) {
        assert.ok(label.fits, `${label.text} fits its label`);
        if (i > 0) assert.ok(label.left - labels[i - 1].right >= 8, `${labels[i - 1].text} | ${label.text}: ${JSON.stringify(labels)}`);
      }
      // Names are shown whole, wrapped if need be, never cut off.
      const cut = await page.locator(".rank-name, .activity-name, .entry-line").evaluateAll((all) =>
        all.filter((name) => name.scrollWidth > name.clientWidth + 1 || getComputedStyle(name).textOverflow === "ellipsis")
          .map((name) => name.textContent));
      assert.deepEqual(cut, []);
      // A line breaks at a space, never before the comma of "Homework, done and checked".
      const homework = page.locator(".activity-name", { hasText: "Homework, done and checked" });
      assert.ok(await onOneLine(page, `.activity:nth-child(${await homework.evaluate((n) =>
        [...n.closest("ul").children].indexOf(n.parentElement) + 1)}) .activity-name`, 0, "Homework,".length));

      await screenshot(page, `narrow-${scheme}`);
      await assertAccessible(page, `320 px, ${scheme}`);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("the period switch comes before the activities and lists it does not change, in the focus order", async () => {
    const { context, page } = await openPage(browser, server);
    await signInThroughThePage(page, MEMBER);
    await page.locator("#activity-list li").first().waitFor();
    let reached = "";
    for (let presses = 0; presses < 40 && reached === ""; presses++) {
      await page.keyboard.press("Tab");
      reached = await page.evaluate(() => {
        const here = document.activeElement;
        if (here?.name === "period") return "period";
        if (here?.classList.contains("button-done")) return "done";
        return here?.textContent === "Undo" ? "undo" : "";
      });
    }
    assert.equal(reached, "period");
    await context.close();
  });

  for (const [screen, options] of [["desktop", {}], ["phone", PHONE]]) {
    test(`${screen}: pointing at the chart changes its legend's words, never the layout`, async () => {
      const { context, page } = await openPage(browser, server, options);
      await signInThroughThePage(page, MEMBER);
      await page.locator("#chart canvas").waitFor();
      await page.locator("#chart .u-legend").scrollIntoViewIfNeeded();
      const layout = () => page.evaluate(() => [
        document.documentElement.scrollHeight,
        ...[...document.querySelectorAll("#chart, #chart .u-legend tr")].map((node) => {
          const box = node.getBoundingClientRect();
          return `${Math.round(box.left)},${Math.round(box.top)},${Math.round(box.width)}x${Math.round(box.height)}`;
        }),
      ]);
      const when = () => page.locator("#chart .u-legend .u-series").first().locator(".u-value").textContent();
      const resting = await layout();
      const words = new Set([await when()]);
      const plot = await page.locator("#chart .u-over").boundingBox();
      for (const share of [0.02, 0.3, 0.6, 0.98]) {
        await page.mouse.move(plot.x + plot.width * share, plot.y + plot.height / 2);
        words.add(await when());
        assert.deepEqual(await layout(), resting, `pointing at ${share}`);
      }
      await page.mouse.move(0, 0);
      assert.deepEqual(await layout(), resting, "after pointing");
      assert.ok(words.size > 1, `the legend follows the pointer: ${[...words].join(" | ")}`);
      await context.close();
    });
  }

  test("a message leaves room at the end of the page for the last entries and the footer", async () => {
    const { context, page, problems } = await openPage(browser, server, NARROW);
    await signInThroughThePage(page, env.demo);
    await page.getByLabel("Record for").selectOption({ label: LONG_NAME.name });
    // A long name chosen does not widen the page.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 320);
    await page.getByRole("button", { name: "Done: Homework, done and checked, 10 points" }).tap();
    await page.locator("#message-text").filter({ hasText: LONG_NAME.name }).waitFor();
    await page.locator("#history-list > li").first().filter({ hasText: LONG_NAME.name }).waitFor();
    const total = await page.evaluate(() => `${new Intl.NumberFormat().format(1542)} points`);
    await page.locator("#leaderboard-list .rank-points").filter({ hasText: total }).waitFor();
    await page.locator("#chart canvas").waitFor();
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const message = await page.locator("#message").boundingBox();
    const footer = await page.locator(".footer p").boundingBox();
    assert.ok(!overlaps(message, footer), `message ${JSON.stringify(message)}, footer ${JSON.stringify(footer)}`);
    for (const button of await page.locator("#history-list button").all()) {
      assert.ok(!overlaps(message, await button.boundingBox()), "an Undo under the message");
    }
    await screenshot(page, "narrow-done", { fullPage: false });
    assert.deepEqual(problems, []);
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
