// Signing in and out, by mouse and by keyboard, and what happens when a
// session ends on the server or sign-ins are refused for a while.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  MEMBER, addUser, cspViolations, openPage, signInThroughThePage, startHousehold, stopHousehold,
} from "./harness.mjs";

// A second admin, to follow another on the same browser.
const ADA = { name: "ada", password: "ada's own password", role: "admin" };

describe("signing in", () => {
  let env;
  let server;
  let browser;

  before(async () => {
    ({ env, server, browser } = await startHousehold((workdir) => addUser(workdir, ADA)));
  });

  after(async () => {
    await stopHousehold({ env, server, browser });
  });

  // The service ends the page's session behind its back (another browser's
  // "Sign out everywhere", a changed password, its time up): a restart no
  // longer does, as sessions are kept in the database.
  async function endSessionOnServer(page) {
    const cookie = (await page.context().cookies()).find((c) => c.name === "tally_session");
    const reply = await server.call("POST", "/logout", undefined, `${cookie.name}=${cookie.value}`);
    assert.equal(reply.status, 204);
  }

  test("a wrong password is refused in plain words and the form stays", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await page.getByLabel("Name").fill(MEMBER.name);
    await page.getByLabel("Password").fill("not the password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator("#sign-in-error").filter({ hasText: "Wrong name or password." }).waitFor();
    assert.equal(await page.locator("#app").isVisible(), false);
    assert.equal(await page.getByRole("alert").first().textContent(), "Wrong name or password.");

    await page.getByLabel("Name").fill("");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator("#sign-in-error").filter({ hasText: "Enter your name and your password." }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the right password shows the points, and a reload stays signed in", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await signInThroughThePage(page, MEMBER);
    assert.equal(await page.locator("#score-title").innerText(), "You have\n0\npoints");
    assert.equal(await page.locator("#account-name").textContent(), MEMBER.name);
    assert.equal(await page.locator("#sign-in").isVisible(), false);

    await page.reload();
    await page.locator("#app").waitFor({ state: "visible" });
    await page.locator("#leaderboard-list li").first().waitFor();
    assert.equal(await page.locator("#sign-in").isVisible(), false);
    assert.deepEqual(problems, []);
    assert.deepEqual(await cspViolations(page), []);
    await context.close();
  });

  test("signing out brings back the form and ends the session on the server too", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await signInThroughThePage(page, MEMBER);
    const cookie = (await context.cookies()).find((c) => c.name === "tally_session");
    assert.equal(cookie?.name, "tally_session");
    assert.equal(cookie.httpOnly, true);

    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await page.locator("#sign-in").waitFor({ state: "visible" });
    await page.locator("#message-text").filter({ hasText: "You have signed out." }).waitFor();
    assert.equal(await page.locator("#account").isVisible(), false);
    const stale = await server.call("GET", "/getUsers", undefined, `${cookie.name}=${cookie.value}`);
    assert.equal(stale.status, 401);

    await page.reload();
    await page.locator("#sign-in").waitFor({ state: "visible" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("every tab of the browser shares the session, and follows who it belongs to", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await signInThroughThePage(page, MEMBER);
    const second = await context.newPage();
    await second.goto(server.url + "/");
    await second.locator("#app").waitFor({ state: "visible" });
    await second.locator("#my-points").filter({ hasNotText: "…" }).waitFor();
    assert.equal(await second.locator("#account-name").textContent(), MEMBER.name);
    assert.equal(await second.locator("#sign-in").isVisible(), false);
    // Nothing of the user is kept in the tab: the cookie is the record.
    assert.deepEqual(await second.evaluate(() => [sessionStorage.length, localStorage.length]), [0, 0]);

    // Someone else signs in in the second tab; the first, looked at again, is theirs.
    await second.getByRole("button", { name: "Sign out", exact: true }).click();
    await second.locator("#sign-in").waitFor({ state: "visible" });
    await signInThroughThePage(second, env.demo);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await page.locator("#account-name").filter({ hasText: /^demo$/ }).waitFor();
    await page.locator("#record-for").waitFor({ state: "visible" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  // However a session ends, nothing of its user carries over to the next.
  for (const [how, end] of [
    ["signing out", async (page) => {
      await page.getByRole("button", { name: "Sign out", exact: true }).click();
      await page.locator("#message-text").filter({ hasText: "You have signed out." }).waitFor();
    }],
    ["a session that ended on the server", async (page) => {
      await endSessionOnServer(page);
      await page.getByRole("button", { name: "Done: Walk the dog, 6 points" }).click();
      await page.locator("#sign-in-error").filter({ hasText: "Your session has ended." }).waitFor();
    }],
  ]) {
    test(`after ${how} the next user starts afresh`, async () => {
      const { context, page, problems } = await openPage(browser, server);
      await signInThroughThePage(page, env.demo);
      await page.getByLabel("Record for").selectOption({ label: MEMBER.name });
      await page.getByText("This month").click();
      await page.locator("#score-week").filter({ hasText: "this month" }).waitFor();
      await page.getByLabel("What is to be done").fill("Feed the cat");
      await page.getByLabel("Points", { exact: true }).fill("7");
      await end(page);
      await page.locator("#sign-in").waitFor({ state: "visible" });

      await signInThroughThePage(page, ADA);
      await page.locator("#score-week").filter({ hasText: /\S/ }).waitFor();
      assert.equal(await page.locator("#message").isVisible(), false, "no message of the last user");
      assert.equal(await page.getByRole("radio", { name: "This week" }).isChecked(), true);
      assert.match(await page.locator("#score-week").textContent(), /this week/);
      assert.equal(await page.getByLabel("What is to be done").inputValue(), "");
      assert.equal(await page.getByLabel("Points", { exact: true }).inputValue(), "5");
      assert.equal(await page.locator("#record-for-user option:checked").textContent(), `${ADA.name} (you)`);

      // The first "Done" is the new user's own.
      const ada = (await server.signIn(ADA)).user;
      await page.getByRole("button", { name: "Done: Wash the dishes, 5 points" }).click();
      await page.locator("#message-text").filter({ hasText: "Done: Wash the dishes, 5 points." }).waitFor();
      const rows = (await server.call("GET", "/getHistory")).body.history;
      assert.deepEqual([rows.at(-1).uid, rows.at(-1).tid], [ada.uid, 1]);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("by keyboard alone: sign in and mark an activity done", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await page.locator("#sign-in").waitFor({ state: "visible" });
    assert.equal(await page.evaluate(() => document.activeElement.id), "sign-in-name");
    await page.keyboard.type(MEMBER.name);
    await page.keyboard.press("Tab");
    await page.keyboard.type(MEMBER.password);
    await page.keyboard.press("Enter");
    await page.locator("#app").waitFor({ state: "visible" });
    await page.locator("#activity-list li").first().waitFor();

    let focused = "";
    for (let presses = 0; presses < 10 && !focused.startsWith("Done:"); presses++) {
      await page.keyboard.press("Tab");
      focused = await page.evaluate(() => document.activeElement.getAttribute("aria-label") ?? "");
    }
    assert.equal(focused, "Done: Wash the dishes, 5 points");
    await page.keyboard.press("Enter");
    await page.locator("#my-points").filter({ hasText: /^5$/ }).waitFor();
    // The focus ring shows where the keyboard is.
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.equal(outline, "solid");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a session that ended on the server brings back the sign-in form", async () => {
    const { context, page, problems } = await openPage(browser, server);
    await signInThroughThePage(page, MEMBER);
    const before = await page.locator("#my-points").textContent();

    await endSessionOnServer(page);
    await page.getByRole("button", { name: "Done: Walk the dog, 6 points" }).click();
    await page.locator("#sign-in").waitFor({ state: "visible" });
    assert.equal(await page.locator("#sign-in-error").textContent(), "Your session has ended. Please sign in again.");
    assert.equal(await page.locator("#app").isVisible(), false);

    // Nothing was recorded, and signing in again carries on.
    await signInThroughThePage(page, MEMBER);
    assert.equal(await page.locator("#my-points").textContent(), before);

    // After a reload the page asks the service whose the cookie is: nobody's.
    await endSessionOnServer(page);
    await page.reload();
    await page.locator("#sign-in").waitFor({ state: "visible" });
    assert.equal(await page.locator("#app").isVisible(), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("too many failed attempts are told with the time to wait", async () => {
    for (let i = 0; i < 10; i++) {
      const reply = await server.call("POST", "/login", { name: env.demo.name, password: `guess ${i}` });
      assert.equal(reply.status, 404);
    }
    const { context, page, problems } = await openPage(browser, server);
    await page.getByLabel("Name").fill(env.demo.name);
    await page.getByLabel("Password").fill(env.demo.password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator("#sign-in-error").filter({ hasText: /^Too many attempts to sign in\. Try again in \d+ minutes?\.$/ }).waitFor();
    assert.equal(await page.locator("#app").isVisible(), false);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
