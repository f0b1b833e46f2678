// What a person sees of their own account: the choose-password page of a
// sign-in link names whose account it is, the browsers signed in say when
// they signed in, and a member's activity form says that it suggests; at
// desktop, phone and 320 px widths, light and dark.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, accessibilityViolations, openPage, screenshot, signInThroughThePage, startHousehold, stopHousehold,
} from "./harness.mjs";

const SIZES = [
  { label: "desktop-dark", viewport: { width: 1280, height: 900 }, colorScheme: "dark" },
  { label: "phone-light", viewport: { width: 360, height: 740 }, colorScheme: "light", isMobile: true, hasTouch: true },
  { label: "narrow-dark", viewport: { width: 320, height: 640 }, colorScheme: "dark", isMobile: true, hasTouch: true },
];

for (const size of SIZES) {
  describe(`one's own account at ${size.label}`, () => {
    let env;
    let server;
    let browser;
    let boss;
    const open = () =>
      openPage(browser, server, { viewport: size.viewport, colorScheme: size.colorScheme, isMobile: size.isMobile, hasTouch: size.hasTouch });

    before(async () => {
      ({ env, server, browser } = await startHousehold());
      boss = (await server.signIn(env.demo)).cookie;
    });

    after(async () => {
      await stopHousehold({ env, server, browser });
    });

    test("a sign-in link's page names the account and the name to sign in with; a used one says so at once", async () => {
      const who = `Kim ${size.label}`;
      const made = await server.call("POST", "/addPerson", { name: who, role: "member", link: 1 }, boss);
      assert.equal(made.status, 200, JSON.stringify(made.body));
      const kim = await open();
      const { page } = kim;
      await page.goto(`${server.url}/#link=${made.body.link}`);
      await page.reload();
      const owner = page.locator("#choose-password-who");
      await owner.waitFor({ state: "visible" });
      assert.equal(await owner.textContent(),
        `This link is for the account of ${who}. You will sign in with the name ${who} and the password you choose here.`);
      await screenshot(page, `choose-password-named-${size.label}`, { fullPage: false });
      assert.deepEqual(await accessibilityViolations(page), [], "the choose-password page");
      await page.locator("#choose-password-new").fill("kim's chosen words");
      await page.getByRole("button", { name: "Save and sign in" }).click();
      await page.locator("#account-name").filter({ hasText: who }).waitFor();

      // The same link again: refused before a password is typed.
      const again = await open();
      await again.page.goto(`${server.url}/#link=${made.body.link}`);
      await again.page.reload();
      await again.page.locator("#choose-password-error").filter({ hasText: "expired or was used already" }).waitFor();
      assert.equal(await again.page.locator("#choose-password-who").isHidden(), true);
      assert.deepEqual(kim.problems, []);
      await again.context.close();
      await kim.context.close();
    });

    test("each browser signed in says when it signed in and when it was last used", async () => {
      // An earlier session of this person, from another browser of the same kind.
      await server.signIn(MEMBER);
      const member = await open();
      const { page } = member;
      await signInThroughThePage(page, MEMBER);
      const rows = page.locator("#my-sessions > li");
      await rows.nth(1).waitFor();
      const sessions = (await page.evaluate(async () => (await (await fetch("/getMySessions")).json()).sessions));
      const texts = await rows.allTextContents();
      assert.equal(texts.length, sessions.length);
      for (const text of texts) assert.match(text, /signed in .+ · last used /, text);
      await page.locator("#my-sessions").scrollIntoViewIfNeeded();
      await screenshot(page, `sessions-signed-in-${size.label}`, { fullPage: false });
      assert.deepEqual(member.problems, []);
      await member.context.close();
    });

    test("a member's activity form suggests, an admin's adds", async () => {
      const cases = [
        { user: MEMBER, title: "Suggest an activity", button: "Suggest" },
        { user: env.demo, title: "Add an activity", button: "Add activity" },
      ];
      for (const c of cases) {
        const opened = await open();
        await signInThroughThePage(opened.page, c.user);
        assert.equal(await opened.page.locator("#add-title").textContent(), c.title, c.user.name);
        assert.equal(await opened.page.locator("#add-button").textContent(), c.button, c.user.name);
        await opened.context.close();
      }
    });
  });
}
