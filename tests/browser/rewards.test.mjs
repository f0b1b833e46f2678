// The Rewards and Approvals cards: a member spends and undoes, asks for a
// reward that needs approval, claims a marked activity and withdraws a
// claim; an admin in a second browser context approves and declines from
// the queue, and sees a withdrawn claim leave it.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, accessibilityViolations, cspViolations, openPage, screenshot, screenshotDir, signInThroughThePage,
  startHousehold, stopHousehold, textsBecome,
} from "./harness.mjs";

const HOMEWORK = "Homework, done and checked";

describe("rewards and approvals", () => {
  let env;
  let server;
  let browser;
  let member;  // { context, page, problems }
  let admin;
  let robin;
  let homeworkPoints;

  const balanceOf = (page) => page.locator("#my-balance").textContent();
  // The whole text, not a part of it: "20 to spend" is a part of the
  // "20 to spend (30 points held)" that may still be shown.
  const exactly = (text) => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
  const waitForBalance = (page, text) => page.locator("#my-balance").filter({ hasText: exactly(text) }).waitFor();
  const message = (page, text) => page.locator("#message-text").filter({ hasText: text }).waitFor();
  const spending = (page) => page.locator("#spending-list > li");
  // Coming back to a tab loads everything again, as a person would see it.
  const lookAgain = (page) => page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));

  before(async () => {
    ({ env, server, browser } = await startHousehold());
    const boss = await server.signIn(env.demo);
    robin = (await server.signIn(MEMBER)).user;
    const call = async (path, body) => {
      const reply = await server.call("POST", path, body, boss.cookie);
      assert.equal(reply.status, 200, `${path}: ${JSON.stringify(reply.body)}`);
      return reply.body;
    };
    await call("/completeTask", { uid: robin.uid, tid: 0, time: new Date().toISOString(), pointsGained: 50 });
    await call("/addReward", { name: "Screen time, 30 minutes", cost: 20 });
    await call("/addReward", { name: "Pocket money", cost: 30, stock: 2, needsApproval: 1 });
    const tasks = (await server.call("GET", "/getTasks", undefined, boss.cookie)).body.tasks;
    const homework = tasks.find((task) => task.name === HOMEWORK);
    homeworkPoints = homework.points;
    await call("/setActivityApproval", { tid: homework.tid, needsApproval: 1 });
    member = await openPage(browser, server);
    await signInThroughThePage(member.page, MEMBER);
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  test("a member redeems, sees the balance fall beside the points earned, and undoes it", async () => {
    const { page } = member;
    await waitForBalance(page, "50 to spend");
    await page.getByRole("button", { name: "Redeem Screen time, 30 minutes" }).click();
    await message(page, "Spent 20 points on Screen time, 30 minutes.");
    await waitForBalance(page, "30 to spend");
    assert.equal(await page.locator("#my-points").textContent(), "50", "the points earned stay what was earned");
    await spending(page).first().filter({ hasText: "You spent 20 points on Screen time, 30 minutes" }).waitFor();
    // 30 points left: the Pocket money is within reach, nothing more.
    assert.equal(await page.getByRole("button", { name: "Redeem Pocket money" }).isEnabled(), true);
    await screenshot(page, "rewards-member-spent");

    // A member's own undo is for a mis-tap, and its button says how long it is there.
    const undo = spending(page).first().getByRole("button", { name: "Undo (within 1 minute): Screen time, 30 minutes" });
    assert.equal(await undo.textContent(), "Undo (within 1 minute)");
    await undo.click();
    await message(page, "Undone: Screen time, 30 minutes. 20 points back to spend.");
    await waitForBalance(page, "50 to spend");
    await spending(page).first().locator(".tag", { hasText: "undone" }).waitFor();
    assert.equal(await spending(page).first().getByRole("button", { name: /Undo/ }).count(), 0);
  });

  test("an admin approves a redemption and a claim from the queue in a second browser context", async () => {
    const { page } = member;
    await page.getByRole("button", { name: "Redeem Pocket money" }).click();
    await message(page, "Asked for Pocket money: 30 points held until an admin approves.");
    await waitForBalance(page, "20 to spend (30 points held)");
    await page.getByRole("button", { name: `Done: ${HOMEWORK}, ${homeworkPoints} points, needs approval` }).click();
    await message(page, "waits for an admin's approval");
    // The message comes with the claim's answer; the waiting list is drawn after the reload.
    await textsBecome(page.locator("#waiting-list > li"),
      [`${HOMEWORK}, ${homeworkPoints} pointswaitingWithdraw`, "Pocket money, 30 points heldwaiting"]);
    assert.equal(await page.locator("#my-points").textContent(), "50", "a claim earns nothing before its approval");
    assert.equal(await page.locator("#approvals").isVisible(), false, "members see no approvals");

    admin = await openPage(browser, server);
    await signInThroughThePage(admin.page, env.demo);
    await admin.page.locator("#approvals-count").filter({ hasText: exactly("2") }).waitFor();
    await screenshot(admin.page, "rewards-admin-queue");
    await admin.page.getByRole("button", { name: "Approve: Pocket money for robin" }).click();
    await message(admin.page, "Approved: Pocket money for robin.");
    await admin.page.getByRole("button", { name: `Approve: ${HOMEWORK} for robin` }).click();
    await message(admin.page, `Approved: ${HOMEWORK} for robin.`);
    await admin.page.locator("#approvals-empty").waitFor();
    assert.equal(await admin.page.locator("#approvals-count").isVisible(), false);

    await lookAgain(page);
    await page.locator("#my-points").filter({ hasText: exactly(String(50 + homeworkPoints)) }).waitFor();
    await waitForBalance(page, `${20 + homeworkPoints} to spend`);
    assert.equal(await page.locator("#waiting-list > li").count(), 0);
    await spending(page).first().locator(".tag", { hasText: "approved" }).waitFor();
    // An approved redemption is the admin's to undo, not its owner's, at any time.
    assert.equal(await spending(page).first().getByRole("button", { name: /Undo/ }).count(), 0);
    const adminsUndo = spending(admin.page).first().getByRole("button", { name: "Undo: Pocket money" });
    await adminsUndo.waitFor();
    assert.equal(await adminsUndo.textContent(), "Undo");
  });

  test("a decline returns the held points and the stock", async () => {
    const { page } = member;
    const before = 20 + homeworkPoints;
    await page.getByRole("button", { name: "Redeem Pocket money" }).click();
    await waitForBalance(page, `${before - 30} to spend (30 points held)`);
    await lookAgain(admin.page);
    await admin.page.locator("#approvals-count").filter({ hasText: exactly("1") }).waitFor();
    await admin.page.getByLabel("Reason for declining: Pocket money for robin").fill("Not this week");
    await admin.page.getByRole("button", { name: "Decline: Pocket money for robin" }).click();
    await message(admin.page, "Declined: Pocket money for robin.");

    await lookAgain(page);
    await waitForBalance(page, `${before} to spend`);
    await spending(page).first().locator(".tag", { hasText: "declined" }).waitFor();
    // One of two went, the declined one came back.
    await page.locator("#reward-list").filter({ hasText: "1 left" }).waitFor();
    assert.deepEqual(member.problems, []);
    assert.deepEqual(admin.problems, []);
    assert.deepEqual(await cspViolations(page), []);
    assert.deepEqual(await accessibilityViolations(page), []);
    assert.deepEqual(await accessibilityViolations(admin.page), []);
  });

  for (const [size, options] of [["desktop", {}], ["phone", { viewport: { width: 360, height: 740 }, colorScheme: "dark" }]]) {
    test(`on a ${size}, a member withdraws a waiting claim, asked in the row, and it leaves the admin's queue`, async () => {
      const own = size === "desktop" ? member : await openPage(browser, server, options);
      const { page } = own;
      if (own !== member) await signInThroughThePage(page, MEMBER);
      const points = await page.locator("#my-points").textContent();
      await page.getByRole("button", { name: `Done: ${HOMEWORK}, ${homeworkPoints} points, needs approval` }).click();
      await message(page, "waits for an admin's approval");
      await lookAgain(admin.page);
      await admin.page.locator("#approvals-count").filter({ hasText: exactly("1") }).waitFor();
      await admin.page.getByRole("button", { name: `Approve: ${HOMEWORK} for robin` }).waitFor();

      const waiting = page.locator("#waiting-list > li");
      await waiting.first().waitFor();
      await page.locator("#rewards").screenshot({ path: join(screenshotDir, `rewards-card-claim-waiting-${size}.png`) });
      await page.getByRole("button", { name: `Withdraw: ${HOMEWORK}`, exact: true }).click();
      await waiting.getByText(`Withdraw ${HOMEWORK}?`).waitFor();
      await page.getByRole("button", { name: `Keep: Withdraw ${HOMEWORK}?` }).click();
      assert.deepEqual(await waiting.allTextContents(), [`${HOMEWORK}, ${homeworkPoints} pointswaitingWithdraw`],
        "Keep puts the row back as it was");
      await page.getByRole("button", { name: `Withdraw: ${HOMEWORK}`, exact: true }).click();
      await page.locator("#waiting-list").scrollIntoViewIfNeeded();
      await screenshot(page, `rewards-withdraw-asked-${size}`);
      await page.locator("#rewards").screenshot({ path: join(screenshotDir, `rewards-card-withdraw-asked-${size}.png`) });
      if (size === "phone") {
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= 360, `no sideways scrolling (${width} px)`);
      }
      await page.getByRole("button", { name: `Withdraw: Withdraw ${HOMEWORK}?` }).click();
      await message(page, `Withdrawn: ${HOMEWORK}. It no longer waits for an admin and gives no points.`);
      await page.locator("#waiting-title").waitFor({ state: "hidden" });
      assert.equal(await waiting.count(), 0);
      assert.equal(await page.locator("#my-points").textContent(), points, "a withdrawn claim gives no points");

      if (size === "desktop") {
        await lookAgain(admin.page);
      } else {
        // The admin's page still shows it: the approval is refused and the queue loads again.
        await admin.page.getByRole("button", { name: `Approve: ${HOMEWORK} for robin` }).click();
        await message(admin.page, "This claim was withdrawn already.");
      }
      await admin.page.locator("#approvals-empty").waitFor();
      assert.equal(await admin.page.locator("#approvals-count").isVisible(), false, "the badge counts nothing now");
      assert.equal(await admin.page.getByRole("button", { name: `Approve: ${HOMEWORK} for robin` }).count(), 0);
      assert.deepEqual(own.problems, []);
      assert.deepEqual(await accessibilityViolations(page), []);
      if (own !== member) await own.context.close();
    });
  }

  test("an admin adds a reward, with its refusals beside the form, and retires it", async () => {
    const { page } = admin;
    await page.getByLabel("Reward", { exact: true }).fill("screen time, 30 MINUTES");
    await page.getByRole("button", { name: "Add reward" }).click();
    await page.locator("#reward-error").filter({ hasText: "Another reward has this name." }).waitFor();
    await page.getByLabel("Reward", { exact: true }).fill("Pick the dinner");
    await page.getByLabel(/How many left/).fill("1");
    await page.getByLabel(/At most, per person/).fill("1");
    await page.getByLabel("Per", { exact: true }).selectOption("month");
    await page.getByRole("button", { name: "Add reward" }).click();
    await message(page, "Added the reward “Pick the dinner”, for 10 points.");
    await page.locator("#reward-list").filter({ hasText: "10 points · 1 left · once a month" }).waitFor();
    await page.getByRole("button", { name: "Retire Pick the dinner" }).click();
    await page.getByRole("button", { name: "Restore Pick the dinner" }).waitFor();
    await lookAgain(member.page);
    await member.page.locator("#reward-list > li").nth(1).waitFor();
    assert.equal(await member.page.getByRole("button", { name: "Redeem Pick the dinner" }).count(), 0,
      "members see no retired reward");
  });

  for (const colorScheme of ["light", "dark"]) {
    test(`on a phone, ${colorScheme}: the cards fit and read well`, async () => {
      for (const [who, user] of [["member", MEMBER], ["admin", env.demo]]) {
        const phone = await openPage(browser, server, { viewport: { width: 360, height: 740 }, colorScheme });
        await signInThroughThePage(phone.page, user);
        await phone.page.locator("#spending-list > li").first().waitFor();
        const width = await phone.page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= 360, `no sideways scrolling (${width} px)`);
        await phone.page.locator("#rewards").scrollIntoViewIfNeeded();
        await screenshot(phone.page, `rewards-phone-${who}-${colorScheme}`);
        // The cards alone, at full size, to look at closely.
        await phone.page.locator("#rewards").screenshot({ path: join(screenshotDir, `rewards-card-phone-${who}-${colorScheme}.png`) });
        if (who === "admin") {
          await phone.page.locator("#approvals").screenshot({ path: join(screenshotDir, `approvals-card-phone-${colorScheme}.png`) });
        }
        assert.deepEqual(await accessibilityViolations(phone.page), []);
        assert.deepEqual(phone.problems, []);
        await phone.context.close();
      }
    });
  }
});
