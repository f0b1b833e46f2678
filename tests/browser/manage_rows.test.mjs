// The Manage area's rows and forms as the keyboard and the eye meet them:
// Escape and Cancel give the focus back, a new sign-in link is asked first,
// a penalty looks like one, every change shows at once without a reload,
// and a long word stays on the message bar; at desktop, phone and 320 px
// widths, light and dark.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, accessibilityViolations, openPage, screenshot, signInThroughThePage, startHousehold, stopHousehold,
} from "./harness.mjs";

const SIZES = [
  { label: "desktop-light", viewport: { width: 1280, height: 900 }, colorScheme: "light" },
  { label: "phone-dark", viewport: { width: 360, height: 740 }, colorScheme: "dark", isMobile: true, hasTouch: true },
  { label: "narrow-light", viewport: { width: 320, height: 640 }, colorScheme: "light", isMobile: true, hasTouch: true },
];

// The aria-label of the focused element, or its tag when it has none.
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ??
  document.activeElement?.tagName ?? "none");

for (const size of SIZES) {
  describe(`Manage rows at ${size.label}`, () => {
    let env;
    let server;
    let browser;
    let boss;  // the admin's cookie, for calls made outside the page
    const open = () =>
      openPage(browser, server, { viewport: size.viewport, colorScheme: size.colorScheme, isMobile: size.isMobile, hasTouch: size.hasTouch });
    const asAdmin = async (path, body) => {
      const reply = await server.call("POST", path, body, boss);
      assert.equal(reply.status, 200, `${path}: ${JSON.stringify(reply.body)}`);
      return reply.body;
    };
    const message = (page, text) => page.locator("#message-text").filter({ hasText: text }).waitFor();

    before(async () => {
      ({ env, server, browser } = await startHousehold());
      boss = (await server.signIn(env.demo)).cookie;
    });

    after(async () => {
      await stopHousehold({ env, server, browser });
    });

    test("Escape closes a row's form or question, and the focus goes back to the button that opened it", async () => {
      const admin = await open();
      const { page } = admin;
      await signInThroughThePage(page, env.demo);
      const people = page.locator("#manage-people");
      const cases = [
        { opener: `Rename ${MEMBER.name}`, close: "Escape", open: people.locator("form") },
        { opener: `Rename ${MEMBER.name}`, close: `Cancel: Rename ${MEMBER.name}`, open: people.locator("form") },
        { opener: `Remove ${MEMBER.name}`, close: "Escape", open: people.getByText(`Remove ${MEMBER.name}?`) },
        { opener: `Remove ${MEMBER.name}`, close: `Keep: Remove ${MEMBER.name}?`, open: people.getByText(`Remove ${MEMBER.name}?`) },
      ];
      for (const c of cases) {
        const name = `${c.opener}, then ${c.close}`;
        await page.getByRole("button", { name: c.opener, exact: true }).click();
        await c.open.waitFor();
        if (c.close === "Escape") await page.keyboard.press("Escape");
        else await page.getByRole("button", { name: c.close, exact: true }).click();
        await page.getByRole("button", { name: c.opener, exact: true }).waitFor();
        assert.equal(await c.open.count(), 0, `${name}: the row is back`);
        assert.equal(await focused(page), c.opener, `${name}: the focus`);
      }
      // An activity's Edit form too.
      await page.locator("#manage-activities li").first().waitFor();
      const edit = page.locator("#manage-activities li").first().getByRole("button", { name: /^Edit / });
      const opener = await edit.getAttribute("aria-label");
      await edit.click();
      await page.locator("#manage-edit-points").press("Escape");
      await page.getByRole("button", { name: opener, exact: true }).waitFor();
      assert.equal(await focused(page), opener);
      assert.deepEqual(admin.problems, []);
      await admin.context.close();
    });

    test("New link asks first and says that the password and sessions end; Keep changes nothing", async () => {
      const who = `Ada ${size.label}`;
      await asAdmin("/addPerson", { name: who, role: "member", password: "ada's first password", link: 0 });
      const ada = await server.signIn({ name: who, password: "ada's first password" });
      const admin = await open();
      const { page } = admin;
      await signInThroughThePage(page, env.demo);
      const opener = `New link for ${who} to sign in`;
      await page.getByRole("button", { name: opener, exact: true }).click();
      const row = page.locator("#manage-people li").filter({ hasText: `New sign-in link for ${who}?` });
      await row.waitFor();
      assert.match(await row.textContent(), new RegExp(`${who}'s password stops working and they are signed out everywhere`));
      await row.scrollIntoViewIfNeeded();
      await screenshot(page, `manage-new-link-asked-${size.label}`, { fullPage: false });
      assert.deepEqual(await accessibilityViolations(page), [], "the question in the row");

      await page.getByRole("button", { name: `Keep: New sign-in link for ${who}?`, exact: true }).click();
      assert.equal(await focused(page), opener);
      assert.equal((await server.call("GET", "/getSession", undefined, ada.cookie)).status, 200, "Keep: still signed in");
      assert.equal(await page.locator("#manage-link").isHidden(), true);

      await page.getByRole("button", { name: opener, exact: true }).click();
      await page.getByRole("button", { name: `Make link: New sign-in link for ${who}?`, exact: true }).click();
      await page.locator("#manage-link-text").waitFor({ state: "visible" });
      assert.match(await page.locator("#manage-link-text").inputValue(), /\/#link=[0-9a-f]{64}$/);
      assert.equal((await server.call("GET", "/getSession", undefined, ada.cookie)).status, 401, "the link ends the sessions");
      assert.deepEqual(admin.problems, []);
      await admin.context.close();
    });

    test("a penalty's badge is the negative one in Manage's lists, and answering a suggestion says what it did", async () => {
      const penalty = `Slam a door ${size.label}`;
      await asAdmin("/createTask", { name: penalty, points: -3 });
      const member = await server.signIn(MEMBER);
      const suggested = [`Feed the cat ${size.label}`, `Shout ${size.label}`];
      for (const [name, points] of [[suggested[0], 4], [suggested[1], -2]]) {
        const reply = await server.call("POST", "/suggestTask", { name, points }, member.cookie);
        assert.equal(reply.status, 200, JSON.stringify(reply.body));
      }
      const admin = await open();
      const { page } = admin;
      await signInThroughThePage(page, env.demo);
      const badgeOf = (list, name) => page.locator(list).locator("li").filter({ hasText: name }).locator(".points-badge");
      await badgeOf("#manage-activities", penalty).waitFor();
      const cases = [
        ["#manage-activities", penalty, true],
        ["#manage-suggestions", suggested[1], true],
        ["#manage-suggestions", suggested[0], false],
      ];
      for (const [list, name, negative] of cases) {
        const classes = await badgeOf(list, name).getAttribute("class");
        assert.equal(classes.split(" ").includes("points-negative"), negative, `${name}: ${classes}`);
      }
      // The negative badge is another colour than the positive one.
      const colour = (name) => badgeOf("#manage-suggestions", name).evaluate((node) => getComputedStyle(node).backgroundColor);
      assert.notEqual(await colour(suggested[1]), await colour(suggested[0]));
      await page.locator("#manage-suggestions").scrollIntoViewIfNeeded();
      await screenshot(page, `manage-negative-badges-${size.label}`, { fullPage: false });

      await page.getByRole("button", { name: `Accept ${suggested[0]}`, exact: true }).click();
      await message(page, `Accepted “${suggested[0]}”: it is an activity now`);
      await page.locator("#manage-activities").filter({ hasText: suggested[0] }).waitFor();
      await page.getByRole("button", { name: `Decline ${suggested[1]}`, exact: true }).click();
      await message(page, `Declined the suggestion “${suggested[1]}”.`);
      assert.deepEqual(admin.problems, []);
      await admin.context.close();
    });

    test("after a change the page shows it at once: a new activity, a person added with a password, one's own new name", async () => {
      const admin = await open();
      const { page } = admin;
      await signInThroughThePage(page, env.demo);
      // A name of one 64-letter word: its message stays on the bar.
      const activity = `Vacuum${"x".repeat(52)}${size.label.slice(0, 6)}`;
      assert.equal(activity.length, 64);
      await page.getByLabel("What is to be done").fill(activity);
      await page.getByRole("button", { name: "Add activity", exact: true }).click();
      await message(page, "Added");
      const bar = await page.locator("#message").boundingBox();
      const width = await page.evaluate(() => document.documentElement.clientWidth);
      assert.ok(bar.x >= 0 && bar.x + bar.width <= width, `the bar (${bar.x}, ${bar.width}) within ${width} px`);
      // Every line of the words, the long one too, within the bar.
      const lines = await page.locator("#message-text").evaluate((node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return [...range.getClientRects()].map((r) => [r.left, r.right]);
      });
      for (const [left, right] of lines) {
        assert.ok(left >= bar.x && right <= bar.x + bar.width, `a line from ${left} to ${right}, the bar ${bar.x} + ${bar.width}`);
      }
      await screenshot(page, `message-long-word-${size.label}`, { fullPage: false });
      await page.locator("#manage-activities").filter({ hasText: activity }).waitFor();
      await page.locator("#approval-flags").filter({ hasText: activity }).waitFor({ state: "attached" });

      // A first password: afterwards the form is as new, its link box ticked and no password field.
      await page.locator("#add-person-name").fill(`Bo ${size.label}`);
      await page.locator("#add-person-link").uncheck();
      await page.locator("#add-person-password").fill("bo's first password");
      await page.getByRole("button", { name: "Add person" }).click();
      await message(page, `Added Bo ${size.label}.`);
      assert.equal(await page.locator("#add-person-link").isChecked(), true);
      assert.equal(await page.locator("#add-person-password-field").isHidden(), true);

      // One's own new name in the header.
      const renamed = `demo ${size.label}`;
      await page.getByRole("button", { name: "Rename demo", exact: true }).click();
      await page.locator("#manage-edit-name").fill(renamed);
      await page.locator("#manage-edit-name").press("Enter");
      await page.getByRole("button", { name: `Rename ${renamed}`, exact: true }).waitFor();
      await page.locator("#account-name").filter({ hasText: renamed }).waitFor();
      assert.equal(await page.locator("#account-name").textContent(), renamed);
      // Back, for the other sizes' runs.
      await page.getByRole("button", { name: `Rename ${renamed}`, exact: true }).click();
      await page.locator("#manage-edit-name").fill("demo");
      await page.locator("#manage-edit-name").press("Enter");
      await page.locator("#account-name").filter({ hasText: /^demo$/ }).waitFor();
      assert.deepEqual(admin.problems, []);
      await admin.context.close();
    });
  });
}
