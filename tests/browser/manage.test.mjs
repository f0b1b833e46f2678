// Running the household from the page: a person added through a sign-in
// link, a bonus, a retired activity, a password change that signs out the
// other browser; at desktop and phone sizes, light and dark.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, accessibilityViolations, openPage, screenshot, signInThroughThePage, startHousehold, stopHousehold,
} from "./harness.mjs";

// The activities' names in the Manage list's order, as their Edit buttons say them.
async function taskNames(page) {
  const labels = await page.locator("#manage-activities li").evaluateAll((rows) =>
    rows.map((row) => row.querySelector("button")?.getAttribute("aria-label") ?? ""));
  return labels.map((label) => label.replace(/^Edit /, ""));
}

const SIZES = [
  { label: "desktop-light", viewport: { width: 1280, height: 900 }, colorScheme: "light" },
  { label: "phone-dark", viewport: { width: 360, height: 740 }, colorScheme: "dark", isMobile: true, hasTouch: true },
];

for (const size of SIZES) {
  describe(`managing at ${size.label}`, () => {
    let env;
    let server;
    let browser;
    const open = () =>
      openPage(browser, server, { viewport: size.viewport, colorScheme: size.colorScheme, isMobile: size.isMobile, hasTouch: size.hasTouch });

    before(async () => {
      ({ env, server, browser } = await startHousehold());
    });

    after(async () => {
      await stopHousehold({ env, server, browser });
    });

    test("a person added with a sign-in link chooses a password and is signed in", async () => {
      const admin = await open();
      await signInThroughThePage(admin.page, env.demo);
      await admin.page.locator("#manage").waitFor();
      await admin.page.locator("#add-person-name").fill("Kim");
      await admin.page.getByRole("button", { name: "Add person" }).click();
      const link = admin.page.locator("#manage-link-text");
      await link.waitFor({ state: "visible" });
      const url = await link.inputValue();
      assert.match(url, /\/#link=[0-9a-f]{64}$/);
      await admin.page.locator("#manage-people").filter({ hasText: "Kim" }).waitFor();
      await screenshot(admin.page, `manage-${size.label}`);
      // Each row's buttons are found by the words they show, as voice control says them.
      await admin.page.getByRole("button", { name: "Make admin: Kim" }).waitFor();
      await admin.page.getByRole("button", { name: "New link for Kim to sign in" }).waitFor();
      assert.deepEqual(await accessibilityViolations(admin.page), [], "the page with the Manage area");

      const kim = await open();
      // Opened afresh, as a link from a message is.
      await kim.page.goto(url);
      await kim.page.reload();
      await kim.page.locator("#choose-password-new").fill("kim's chosen words");
      await screenshot(kim.page, `choose-password-${size.label}`);
      await kim.page.getByRole("button", { name: "Save and sign in" }).click();
      await kim.page.locator("#account-name").filter({ hasText: "Kim" }).waitFor();
      assert.equal(await kim.page.locator("#manage").count(), 0, "members see no Manage area");
      assert.deepEqual(kim.problems, []);
      assert.deepEqual(admin.problems, []);
      await kim.context.close();
      await admin.context.close();
    });

    test("a bonus shows in the history with its reason, and a retired activity leaves Done", async () => {
      const admin = await open();
      await signInThroughThePage(admin.page, env.demo);
      await admin.page.locator("#bonus-person").selectOption({ label: MEMBER.name });
      await admin.page.locator("#bonus-points").fill("7");
      await admin.page.locator("#bonus-reason").fill("Helped a neighbour");
      await admin.page.getByRole("button", { name: "Give" }).click();
      await admin.page.locator("#history-list").filter({ hasText: "Bonus: Helped a neighbour" }).waitFor();

      const first = (await admin.page.locator("#activity-list .activity-name").first().textContent()).trim();
      await admin.page.locator(".button-done").first().click();
      await admin.page.locator("#history-list").filter({ hasText: first }).waitFor();
      await admin.page.getByRole("button", { name: `Retire ${first}` }).click();
      await admin.page.getByRole("button", { name: `Restore ${first}` }).waitFor();
      // The activity list is drawn after the same reload as Manage's Restore.
      const exactly = new RegExp(`^\\s*${first.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\s*$`);
      await admin.page.locator("#activity-list .activity-name").filter({ hasText: exactly }).waitFor({ state: "detached" });
      assert.ok((await admin.page.locator("#history-list").textContent()).includes(first), "the history keeps its name");
      await screenshot(admin.page, `bonus-and-retired-${size.label}`);
      assert.deepEqual(admin.problems, []);
      await admin.context.close();
    });

    test("rename and edit in the row: a refusal beside its field, Cancel keeps, Save changes", async () => {
      const admin = await open();
      await signInThroughThePage(admin.page, env.demo);
      const people = admin.page.locator("#manage-people");
      await admin.page.getByRole("button", { name: `Rename ${MEMBER.name}`, exact: true }).click();
      const name = people.locator("#manage-edit-name");
      await name.fill("");
      await admin.page.locator("#manage").getByRole("button", { name: "Save", exact: true }).click();
      // The service's sentence for the empty name stands beside that input.
      await people.locator("#manage-edit-name-error").filter({ hasText: /./ }).waitFor();
      await screenshot(admin.page, `manage-rename-refused-${size.label}`);
      await admin.page.getByRole("button", { name: `Cancel: Rename ${MEMBER.name}`, exact: true }).click();
      await admin.page.getByRole("button", { name: `Rename ${MEMBER.name}`, exact: true }).waitFor();
      assert.equal(await people.locator("form").count(), 0, "Cancel puts the row back");

      await admin.page.getByRole("button", { name: `Rename ${MEMBER.name}`, exact: true }).click();
      await name.fill(`${MEMBER.name}-${size.label}`);
      await name.press("Enter");
      await admin.page.getByRole("button", { name: `Rename ${MEMBER.name}-${size.label}`, exact: true }).waitFor();
      // Put the name back: the other tests sign in as this person.
      await admin.page.getByRole("button", { name: `Rename ${MEMBER.name}-${size.label}`, exact: true }).click();
      await name.fill(MEMBER.name);
      await admin.page.locator("#manage").getByRole("button", { name: "Save", exact: true }).click();
      await admin.page.getByRole("button", { name: `Rename ${MEMBER.name}`, exact: true }).waitFor();

      await admin.page.locator("#manage-activities li").first().waitFor();
      const first = (await taskNames(admin.page))[0];
      await admin.page.getByRole("button", { name: `Edit ${first}`, exact: true }).click();
      const points = admin.page.locator("#manage-edit-points");
      await points.fill("100000000");
      await admin.page.locator("#manage").getByRole("button", { name: "Save", exact: true }).click();
      await admin.page.locator("#manage-edit-points-error").filter({ hasText: /./ }).waitFor();
      assert.equal(await admin.page.locator("#manage-edit-name-error").textContent(), "", "only the wrong field speaks");
      await screenshot(admin.page, `manage-edit-refused-${size.label}`);
      await admin.page.locator("#manage-edit-name").fill(`${first} edited`);
      await points.fill("4");
      await admin.page.locator("#manage").getByRole("button", { name: "Save", exact: true }).click();
      await admin.page.getByRole("button", { name: `Edit ${first} edited`, exact: true }).waitFor();
      assert.match(await admin.page.locator("#manage-activities li").first().textContent(), /\+4/);
      assert.deepEqual(admin.problems, []);
      await admin.context.close();
    });

    test("Up and Down move an activity; the ends offer only the way they can go", async () => {
      const admin = await open();
      await signInThroughThePage(admin.page, env.demo);
      await admin.page.locator("#manage-activities li").nth(1).waitFor();
      const names = () => taskNames(admin.page);
      const before = await names();
      const rows = admin.page.locator("#manage-activities li");
      assert.equal(await rows.first().getByRole("button", { name: /up$/ }).count(), 0, "the first has no Up");
      assert.equal(await rows.last().getByRole("button", { name: /down$/ }).count(), 0, "the last has no Down");
      await admin.page.getByRole("button", { name: `Move ${before[0]} down`, exact: true }).click();
      await admin.page.getByRole("button", { name: `Move ${before[0]} up`, exact: true }).waitFor();
      assert.deepEqual((await names()).slice(0, 2), [before[1], before[0]]);
      await admin.page.getByRole("button", { name: `Move ${before[0]} up`, exact: true }).click();
      await admin.page.getByRole("button", { name: `Move ${before[1]} up`, exact: true }).waitFor();
      assert.deepEqual(await names(), before);
      assert.deepEqual(admin.problems, []);
      await admin.context.close();
    });

    test("removing a person is asked in the row: Keep keeps them, Remove removes", async () => {
      const admin = await open();
      await signInThroughThePage(admin.page, env.demo);
      const who = `Lee ${size.label}`;
      await admin.page.locator("#add-person-name").fill(who);
      await admin.page.getByRole("button", { name: "Add person" }).click();
      await admin.page.getByRole("button", { name: `Remove ${who}`, exact: true }).click();
      const question = admin.page.locator("#manage-people").getByText(`Remove ${who}?`);
      await question.waitFor();
      await screenshot(admin.page, `manage-remove-asked-${size.label}`);
      await admin.page.getByRole("button", { name: `Keep: Remove ${who}?`, exact: true }).click();
      await admin.page.getByRole("button", { name: `Remove ${who}`, exact: true }).waitFor();
      await admin.page.reload();
      await admin.page.getByRole("button", { name: `Remove ${who}`, exact: true }).click();
      await admin.page.getByRole("button", { name: `Remove: Remove ${who}?`, exact: true }).click();
      await admin.page.waitForFunction((name) => !document.querySelector("#manage-people").textContent.includes(name), who);
      assert.deepEqual(admin.problems, []);
      await admin.context.close();
    });

    test("a password change signs out the other browser", async () => {
      const one = await open();
      const two = await open();
      await signInThroughThePage(one.page, MEMBER);
      await signInThroughThePage(two.page, MEMBER);
      await one.page.reload();
      await one.page.locator("#my-sessions li").nth(1).waitFor();
      await one.page.locator("#password-current").fill(MEMBER.password);
      await one.page.locator("#password-new").fill("a newer password here");
      await one.page.getByRole("button", { name: "Change password" }).click();
      await one.page.locator("#message-text").filter({ hasText: "other browsers are signed out" }).waitFor();
      await screenshot(one.page, `password-changed-${size.label}`);
      await two.page.reload();
      await two.page.locator("#sign-in").waitFor({ state: "visible" });
      await one.page.reload();
      await one.page.locator("#app").waitFor({ state: "visible" });
      // Put the password back for the other sizes' runs of this file.
      await one.page.locator("#password-current").fill("a newer password here");
      await one.page.locator("#password-new").fill(MEMBER.password);
      await one.page.getByRole("button", { name: "Change password" }).click();
      await one.page.locator("#message-text").filter({ hasText: "other browsers are signed out" }).waitFor();
      assert.deepEqual(one.problems, []);
      await one.context.close();
      await two.context.close();
    });
  });
}
