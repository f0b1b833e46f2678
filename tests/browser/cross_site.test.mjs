// A page of another origin that a signed-in user opens posts a form to the
// service in the user's name: from another site (the browser keeps the
// session cookie at home) and from another port of the same host (a
// neighbour on the same site, to which the browser does send it). Neither
// may change anything.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";

import { MEMBER, openPage, signInThroughThePage, startHousehold, stopHousehold } from "./harness.mjs";

// A form whose one field, name `{"uid":U,...,"x":"` and value `"}`, makes a
// text/plain body that is a valid completion; it posts itself on load.
function formPage(target, uid) {
  const name = `{"uid":${uid},"tid":1,"time":"2030-01-01T00:00:00.000Z","pointsGained":50,"x":"`;
  return `<!doctype html><title>Prize</title>
<form id="f" method="POST" enctype="text/plain" action="${target}/completeTask">
<input type="hidden" name='${name}' value='"}'></form>
<script>document.getElementById("f").submit();</script>`;
}

// A form that posts the sign-in of `user` (the attacker's own account, so
// that the victim's later records go to it), the same way.
function loginFormPage(target, user) {
  const name = `{"name":"${user.name}","password":"${user.password}","x":"`;
  return `<!doctype html><title>Prize</title>
<form id="f" method="POST" enctype="text/plain" action="${target}/login">
<input type="hidden" name='${name}' value='"}'></form>
<script>document.getElementById("f").submit();</script>`;
}

// A form that signs the user out.
function logoutFormPage(target) {
  return `<!doctype html><title>Prize</title>
<form id="f" method="POST" action="${target}/logout"></form>
<script>document.getElementById("f").submit();</script>`;
}

describe("requests from other origins", () => {
  let env;
  let server;
  let browser;
  let neighbour;
  let neighbourPort;
  const seen = [];

  before(async () => {
    ({ env, server, browser } = await startHousehold());
    neighbour = createServer((request, reply) => {
      seen.push(request.url);
      const url = new URL(request.url, "http://x");
      reply.writeHead(200, { "Content-Type": "text/html" });
      if (url.pathname === "/login-form") reply.end(loginFormPage(server.url, env.demo));
      else if (url.pathname === "/logout-form") reply.end(logoutFormPage(server.url));
      else reply.end(formPage(server.url, Number(url.searchParams.get("uid"))));
    });
    await new Promise((listening) => neighbour.listen(0, "127.0.0.1", listening));
    neighbourPort = neighbour.address().port;
  });

  after(async () => {
    neighbour?.close();
    await stopHousehold({ env, server, browser });
  });

  async function completions() {
    const { cookie } = await server.signIn(env.demo);
    const reply = await server.call("GET", "/getHistory", undefined, cookie);
    return (reply.body?.history ?? []).length;
  }

  for (const [where, host] of [
    ["another site", "localhost"],
    ["another port of the same host", "127.0.0.1"],
  ]) {
    test(`a form posted from ${where} changes nothing`, async () => {
      const { context, page } = await openPage(browser, server);
      await signInThroughThePage(page, MEMBER);
      const { uid } = (await server.signIn(MEMBER)).user;
      const before = await completions();

      const posted = page.waitForResponse((response) => response.url().endsWith("/completeTask"));
      await page.goto(`http://${host}:${neighbourPort}/?uid=${uid}`);
      const reply = await posted;
      assert.equal(reply.status(), 401);
      assert.equal(await completions(), before);

      // The user's own session still works where it belongs.
      await page.goto(server.url + "/");
      await page.locator("#app").waitFor({ state: "visible" });
      await context.close();
    });
  }

  test("a sign-out or sign-in posted from another port of the same host changes no session", async () => {
    const { context, page } = await openPage(browser, server);
    await signInThroughThePage(page, MEMBER);
    for (const [form, route] of [
      ["/logout-form", "/logout"],
      ["/login-form", "/login"],
    ]) {
      const posted = page.waitForResponse((response) => response.url().endsWith(route));
      await page.goto(`http://127.0.0.1:${neighbourPort}${form}`);
      assert.equal((await posted).status(), 403, route);
    }

    await page.goto(server.url + "/");
    const signedIn = await page.evaluate(async () => {
      const reply = await fetch("/getSession");
      return reply.status === 200 ? (await reply.json()).name : reply.status;
    });
    assert.equal(signedIn, MEMBER.name, "still the user's own session");
    await context.close();
  });
});
