// Rewards after the first day: an admin edits and restocks one from the
// shelf, a person learns why an admin declined what they asked for, and a
// second Done of a claim already waiting is refused; at desktop, phone and
// 320 px widths, light and dark.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, accessibilityViolations, openPage, screenshot, signInThroughThePage, startHousehold, stopHousehold,
} from "./harness.mjs";

const HOMEWORK = "Homework, done and checked";

const SIZES = [
  { label: "desktop-light", viewport: { width: 1280, height: 900 }, colorScheme: "light" },
  { label: "phone-dark", viewport: { width: 360, height: 740 }, colorScheme: "dark", isMobile: true, hasTouch: true },
  { label: "narrow-dark", viewport: { width: 320, height: 640 }, colorScheme: "dark", isMobile: true, hasTouch: true },
];

for (const size of SIZES) {
  describe(`reward decisions at ${size.label}`, () => {
    let env;
    let server;
    let browser;
    let boss;
    let robin;
    let homework;
    const open = () =>
      openPage(browser, server, { viewport: size.viewport, colorScheme: size.colorScheme, isMobile: size.isMobile, hasTouch: size.hasTouch });
    const asAdmin = async (path, body) => {
      const reply = await server.call("POST", path, body, boss);
      assert.equal(reply.status, 200, `${path}: ${JSON.stringify(reply.body)}`);
      return reply.body;
    };
    const message = (page, text) => page.locator("#message-text").filter({ hasText: text }).waitFor();
    const shelfRow = (page, name) => page.locator("#reward-list > li").filter({ has: page.getByText(name, { exact: true }) });

    before(async () => {
      ({ env, server, browser } = await startHousehold());
      boss = (await server.signIn(env.demo)).cookie;
      robin = await server.signIn(MEMBER);
      await asAdmin("/completeTask", { uid: robin.user.uid, tid: 0, time: new Date().toISOString(), pointsGained: 100 });
      const tasks = (await server.call("GET", "/getTasks", undefined, boss)).body.tasks;
      homework = tasks.find((task) => task.name === HOMEWORK);
      await asAdmin("/setActivityApproval", { tid: homework.tid, needsApproval: 1 });
    });

    after(async () => {
      await stopHousehold({ env, server, browser });
    });

    test("an admin restocks a reward that ran out with Edit, rather than adding it again", async () => {
      const ice = await asAdmin("/addReward", { name: "Ice cream", cost: 10, stock: 1 });
      assert.equal((await server.call("POST", "/redeemReward", { rewardId: ice.id }, robin.cookie)).status, 200);
      const admin = await open();
      const { page } = admin;
      await signInThroughThePage(page, env.demo);
      await shelfRow(page, "Ice cream").filter({ hasText: "0 left" }).waitFor();

      // Adding it again is refused, and says where to go instead.
      await page.locator("#reward-name").fill("ice cream");
      await page.locator("#reward-cost").fill("10");
      await page.getByRole("button", { name: "Add reward" }).click();
      await page.locator("#reward-error").filter({ hasText: "use its Edit button" }).waitFor();

      // Edit fills the form with the reward; Escape gives the form back to adding, the focus to Edit.
      await page.getByRole("button", { name: "Edit Ice cream", exact: true }).click();
      assert.equal(await page.locator("#reward-name").inputValue(), "Ice cream");
      assert.equal(await page.locator("#reward-stock").inputValue(), "0");
      assert.equal(await page.locator("#reward-form-title").textContent(), "Edit “Ice cream”");
      await page.keyboard.press("Escape");
      assert.equal(await page.locator("#reward-form-title").textContent(), "Add a reward");
      assert.equal(await page.locator("#reward-name").inputValue(), "");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Edit Ice cream");

      await page.getByRole("button", { name: "Edit Ice cream", exact: true }).click();
      await page.locator("#reward-stock").fill("5");
      await page.locator("#reward-cost").fill("12");
      await page.locator("#reward-form").scrollIntoViewIfNeeded();
      await screenshot(page, `reward-editing-${size.label}`, { fullPage: false });
      assert.deepEqual(await accessibilityViolations(page), [], "the reward form, editing");
      await page.getByRole("button", { name: "Save changes" }).click();
      await message(page, "Saved “Ice cream”");
      await shelfRow(page, "Ice cream").filter({ hasText: "5 left" }).waitFor();
      assert.equal((await server.call("GET", "/getRewards", undefined, boss)).body.rewards.filter((r) => r.name === "Ice cream").length, 1,
        "still one reward of that name");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Edit Ice cream");
      assert.equal(await page.locator("#reward-add").textContent(), "Add reward");

      // A member can redeem it again.
      const member = await open();
      await signInThroughThePage(member.page, MEMBER);
      assert.equal(await member.page.getByRole("button", { name: "Redeem Ice cream" }).isEnabled(), true);
      assert.deepEqual(admin.problems, []);
      assert.deepEqual(member.problems, []);
      await member.context.close();
      await admin.context.close();
    });

    test("a declined claim and a declined redemption stay in view with the admin's reason", async () => {
      const pocket = await asAdmin("/addReward", { name: `Pocket money ${size.label}`, cost: 30, needsApproval: 1 });
      const claimed = (await server.call("POST", "/claimTask", { tid: homework.tid }, robin.cookie)).body;
      const asked = (await server.call("POST", "/redeemReward", { rewardId: pocket.id }, robin.cookie)).body;
      await asAdmin("/decideClaim", { id: claimed.id, decision: "decline", reason: "The sums were not checked" });
      await asAdmin("/decideRedemption", { id: asked.id, decision: "decline", reason: "" });

      const member = await open();
      const { page } = member;
      await signInThroughThePage(page, MEMBER);
      const declined = page.locator("#declined-list > li");
      await declined.first().waitFor();
      assert.equal(await page.locator("#declined-title").isVisible(), true);
      const texts = await declined.allTextContents();
      assert.equal(texts.length, 2, JSON.stringify(texts));
      const claimRow = texts.find((text) => text.includes(HOMEWORK));
      assert.ok(claimRow?.includes("Declined by demo: “The sums were not checked”."), claimRow);
      const redemptionRow = texts.find((text) => text.includes(`Pocket money ${size.label}`));
      assert.ok(redemptionRow?.includes("Declined by demo, with no reason given."), redemptionRow);

      // The spending line says it was asked for, not spent, and why it was not.
      const line = page.locator("#spending-list > li").filter({ hasText: `Pocket money ${size.label}` });
      const words = await line.textContent();
      assert.ok(words.includes(`You asked to spend 30 points on Pocket money ${size.label}`), words);
      assert.ok(!words.includes("You spent"), words);
      assert.ok(words.includes("Declined by demo, with no reason given."), words);
      await page.locator("#declined-list").scrollIntoViewIfNeeded();
      await screenshot(page, `rewards-declined-${size.label}`, { fullPage: false });
      assert.deepEqual(await accessibilityViolations(page), [], "the declined list");
      assert.deepEqual(member.problems, []);
      await member.context.close();
    });

    test("a second Done of a claim that waits is refused, and one claim waits", async () => {
      const member = await open();
      const { page } = member;
      await signInThroughThePage(page, MEMBER);
      const done = page.getByRole("button", { name: new RegExp(`^Done: ${HOMEWORK}`) });
      // Two taps at once: the button is busy after the first.
      await done.dblclick();
      await message(page, `Done: ${HOMEWORK}. It waits for an admin's approval`);
      await page.locator("#waiting-list > li").filter({ hasText: HOMEWORK }).waitFor();
      await done.click();
      await page.locator("#message[data-kind=error] #message-text").filter({ hasText: "You claimed this already" }).waitFor();
      const claims = (await server.call("GET", "/getClaims", undefined, robin.cookie)).body.claims;
      const waiting = claims.filter((c) => c.uid === robin.user.uid && c.tid === homework.tid && c.state === "pending");
      assert.equal(waiting.length, 1, JSON.stringify(claims));
      assert.equal(await page.locator("#waiting-list > li").filter({ hasText: HOMEWORK }).count(), 1);
      // Its Withdraw asks in the row; Escape keeps it, the focus back on Withdraw.
      const withdraw = `Withdraw: ${HOMEWORK}`;
      await page.getByRole("button", { name: withdraw, exact: true }).click();
      await page.getByRole("button", { name: `Keep: Withdraw ${HOMEWORK}?`, exact: true }).waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: withdraw, exact: true }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), withdraw);
      assert.deepEqual(member.problems, []);
      await member.context.close();
    });
  });
}
